#pragma once

// What the readers and writers of the device's identity records (the key file, the
// pin) share; include in .cpp files only. Readers walk objects on the pull reader:
// keys in any order, keys not listed skipped, a repeated key refused. Writers build
// the records' pretty layout in declared order: two-space indentation, each key on
// its own line, ": " after the key, no line feed after the closing brace.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/pull_object.hpp"
#include "json/pull_reader.hpp"

namespace vorn::desktop::device::detail {

// One object of `keys`, unknown keys skipped; `read(i)` reads the value of key i.
template <class Read>
bool read_members(json::PullReader& r, std::string_view what, json::KeyTable keys, std::uint32_t optional,
                  Read&& read) {
  const auto match = [keys](std::string_view key) -> Result<std::size_t> {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return i;
    }
    return fail_msg("unknown field");
  };
  return json::read_object(r, what, keys, optional, true, match, read);
}

// A plain (not secret) text.
inline bool read_text(json::PullReader& r, std::string& out) {
  SecretText text;
  if (!r.read_string(text)) return false;
  out = std::string(text.view());
  return true;
}

class PrettyWriter {
 public:
  explicit PrettyWriter(SecretText& out) : out_(out) {}

  void open();
  void close();
  // A member whose value is an object: its members follow, then close().
  void open(std::string_view key);
  void text(std::string_view key, std::string_view value);
  void number(std::string_view key, unsigned value);

 private:
  void key(std::string_view name);
  void quote(std::string_view text);

  SecretText& out_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

}  // namespace vorn::desktop::device::detail
