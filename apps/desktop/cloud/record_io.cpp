/*
 * Matches keys for the record readers, names the accepted ones in their errors, and appends
 * compact JSON for the writers. The position match_key returns is what a reader's switch runs on,
 * so a key table and its switch must share one order. Both writers put the comma before a member
 * and the closing brace in the destructor, so the output is whole only once the writer is gone.
 */
#include "cloud/record_io.hpp"

#include <algorithm>

#include "json/text.hpp"

namespace vorn::desktop::cloud::detail {

std::string names_text(Keys names) {
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += names.size() == 2 ? " or " : ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

Result<std::size_t> match_key(Keys keys, std::string_view key) {
  const auto at = std::find(keys.begin(), keys.end(), key);
  if (at != keys.end()) return static_cast<std::size_t>(at - keys.begin());
  return fail_msg("unknown field `" + std::string(key) + "`, expected " + names_text(keys));
}

// `out` is assigned only after the whole string was read, so a failed read leaves its old value.
bool read_text(json::PullReader& r, std::string& out) {
  SecretText text;
  if (!r.read_string(text)) return false;
  out = std::string(text.view());
  return true;
}

// null() is false after a reader error as well as for another value, so failed() is asked before a
// text is read. A failed read can leave `out` holding an empty text, not none.
bool read_optional_text(json::PullReader& r, std::optional<std::string>& out) {
  return r.null() || (!r.failed() && read_text(r, out.emplace()));
}

void ObjectWriter::quote(SecretBytes& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Without the cast, a UTF-8 byte from 0x80 up would be negative where char is signed, and
    // would take the control character branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append(std::string_view("\\\"")); break;
      case '\\': out.append(std::string_view("\\\\")); break;
      case '\b': out.append(std::string_view("\\b")); break;
      case '\f': out.append(std::string_view("\\f")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      default:
        if (c < 0x20) {
          const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(std::string_view(escaped, 6));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string& PlainWriter::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  json::append_quoted(out_, name);
  out_ += ':';
  return out_;
}

PlainWriter& PlainWriter::text(std::string_view name, std::string_view value) {
  json::append_quoted(key(name), value);
  return *this;
}

PlainWriter& PlainWriter::optional_text(std::string_view name, const std::optional<std::string>& value) {
  json::append_quoted_or_null(key(name), value);
  return *this;
}

PlainWriter& PlainWriter::integer(std::string_view name, std::int64_t value) {
  json::append_signed(key(name), value);
  return *this;
}

PlainWriter& PlainWriter::optional_integer(std::string_view name, const std::optional<std::int64_t>& value) {
  // Returns before key() is called below, or the key would be written twice.
  if (value) return integer(name, *value);
  key(name) += "null";
  return *this;
}

PlainWriter& PlainWriter::flag(std::string_view name, bool value) {
  key(name) += value ? "true" : "false";
  return *this;
}

void write_device_fields(SecretBytes& out, const DeviceFields& d) {
  ObjectWriter w(out);
  w.text("device_id", d.device_id);
  w.text("sign_pub", d.sign_pub);
  w.text("kx_pub", d.kx_pub);
  w.text("hw_hash", d.hw_hash);
  w.text("platform", d.platform);
  w.text("app_version", d.app_version);
  if (d.kx_guard) w.raw("kx_guard", "true");
}

}  // namespace vorn::desktop::cloud::detail
