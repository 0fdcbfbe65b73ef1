#pragma once

// JSON object texts built member by member, so a case can replace, add or drop one
// member of a valid record.
#include <string>
#include <utility>
#include <vector>

namespace vorn::desktop::cloud::test {

using Members = std::vector<std::pair<std::string, std::string>>;  // key, JSON value

inline std::string q(const std::string& text) { return "\"" + text + "\""; }

inline std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) out += (out.size() > 1 ? "," : "") + q(key) + ":" + value;
  return out + "}";
}

// `members` with `key`'s value replaced (or the key added at the end).
inline Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& m : members) {
    if (m.first == key) {
      m.second = value;
      return members;
    }
  }
  members.emplace_back(key, value);
  return members;
}

inline Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return members;
}

}  // namespace vorn::desktop::cloud::test
