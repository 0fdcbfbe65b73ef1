#pragma once

// The pieces the cloud module's record readers and writers share (include in .cpp
// files only). Readers walk one object on the pull reader: keys matched against a
// table, a repeated key refused even with an equal value, and at the closing brace
// the first missing required key in table order. Writers write compact JSON into a
// secret buffer, members in the order they are given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/error.hpp"
#include "json/pull_object.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::cloud::detail {

using Keys = json::KeyTable;

// "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string names_text(Keys names);

// The position of `key` in `keys`, or the unknown key's error naming the accepted ones.
[[nodiscard]] Result<std::size_t> match_key(Keys keys, std::string_view key);

// One object whose keys are matched by `match` (json/pull_object.hpp).
using json::read_object;

// An object with keys from `keys` only.
template <class Read>
bool read_strict(json::PullReader& r, std::string_view what, Keys keys, std::uint32_t optional, Read&& read) {
  return read_object(r, what, keys, optional, false, [keys](std::string_view key) { return match_key(keys, key); },
                     std::forward<Read>(read));
}

// An object whose unknown keys are skipped.
template <class Read>
bool read_lenient(json::PullReader& r, std::string_view what, Keys keys, std::uint32_t optional, Read&& read) {
  return read_object(r, what, keys, optional, true, [keys](std::string_view key) { return match_key(keys, key); },
                     std::forward<Read>(read));
}

// A plain (not secret) text; null leaves the optional form none.
bool read_text(json::PullReader& r, std::string& out);
bool read_optional_text(json::PullReader& r, std::optional<std::string>& out);

// A nested record read by its own reader into `out`.
template <class T, class Reader>
bool nested(json::PullReader& r, Reader reader, T& out) {
  auto value = reader(r);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// A JSON string equal to one of `texts`, as the enumeration's value at that position.
template <class E>
Result<E, json::RecordParseError> read_enumeration(json::PullReader& r, Keys texts) {
  SecretText text;
  if (!r.read_string(text, "an enumeration text")) return fail(r.error());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (text.view() == texts[i]) return static_cast<E>(i);
  }
  r.fail("unknown variant `" + std::string(text.view()) + "`, expected " + names_text(texts));
  return fail(r.error());
}

// Null (none), or the record `body` reads into a fresh T; the partial record goes
// with its secrets wiped when `body` fails.
template <class T, class Body>
Result<std::optional<T>, json::RecordParseError> read_nullable(json::PullReader& r, Body&& body) {
  if (r.null()) return std::optional<T>();
  if (r.failed()) return fail(r.error());
  T record;
  if (!body(record)) return fail(r.error());
  return std::optional<T>(std::move(record));
}

// One array, each element read by `read_one` into a new entry of `out`.
template <class T, class ReadOne>
bool read_array(json::PullReader& r, std::string_view what, std::vector<T>& out, ReadOne&& read_one) {
  if (!r.begin_array(what)) return false;
  bool first = true;
  bool ok = true;
  int next = 0;
  while (ok && (next = r.next_element(first)) > 0) ok = read_one(out.emplace_back());
  return r.end_array(ok && next == 0);
}

template <class T>
Result<T, json::RecordParseError> finish(json::PullReader& r, bool ok, T&& record) {
  if (!ok) return fail(r.error());  // the partial record is wiped as it goes
  return std::forward<T>(record);
}

// The writer: compact JSON, members in the order they are given.
class ObjectWriter {
 public:
  explicit ObjectWriter(SecretBytes& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The separator before a member whose key the caller writes.
  SecretBytes& member() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_;
  }
  SecretBytes& key(std::string_view name) {
    quote(member(), name);
    out_.push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) { quote(key(name), value); }
  void text(std::string_view name, const SecretText& value) { text(name, value.view()); }
  void raw(std::string_view name, std::string_view json) { key(name).append(json); }

  // Quotation mark, reverse solidus and control characters escaped; all else as its
  // UTF-8 bytes.
  static void quote(SecretBytes& out, std::string_view text);

 private:
  SecretBytes& out_;
  bool first_ = true;
};

// The writer of the plain records (not secret): compact JSON, members in the order
// they are given, absent values as null, the JSON module's string escapes.
class PlainWriter {
 public:
  explicit PlainWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~PlainWriter() { out_ += '}'; }
  PlainWriter(const PlainWriter&) = delete;
  PlainWriter& operator=(const PlainWriter&) = delete;

  // The separator and the key; the caller writes the value.
  std::string& key(std::string_view name);
  PlainWriter& text(std::string_view name, std::string_view value);
  PlainWriter& optional_text(std::string_view name, const std::optional<std::string>& value);
  PlainWriter& integer(std::string_view name, std::int64_t value);
  PlainWriter& optional_integer(std::string_view name, const std::optional<std::int64_t>& value);
  PlainWriter& flag(std::string_view name, bool value);

 private:
  std::string& out_;
  bool first_ = true;
};

// "<key>":null, or "<key>": and the record.
template <class Record>
void write_optional_field(SecretBytes& out, std::string_view key, const std::optional<Record>& record) {
  ObjectWriter::quote(out, key);
  out.push_back(':');
  if (record) {
    record->serialize(out);
  } else {
    out.append(std::string_view("null"));
  }
}

// The public description of a device, the one object form of the native target
// device and the account service's device registration: device_id, sign_pub,
// kx_pub, hw_hash, platform, app_version, then "kx_guard":true only when set.
struct DeviceFields {
  std::string_view device_id;
  std::string_view sign_pub;
  std::string_view kx_pub;
  std::string_view hw_hash;
  std::string_view platform;
  std::string_view app_version;
  bool kx_guard = false;
};
void write_device_fields(SecretBytes& out, const DeviceFields& device);

}  // namespace vorn::desktop::cloud::detail
