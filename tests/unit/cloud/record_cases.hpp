#pragma once

// Valid record texts of the grant and identity records, built member by member, and
// the table runner of the record readers' tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "json/pull_reader.hpp"
#include "json_members.hpp"
#include "wire_keys.hpp"

namespace vorn::desktop::cloud::test {

inline const std::string kUuid = "0f8e2c4a-1b3d-4e5f-a6b7-c8d9e0f1a2b3";
inline const std::string kOtherUuid = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

inline const Members& account() {
  static const Members m = {{"id", q(kUuid)}, {"email", q("ann@example.com")}};
  return m;
}
inline const Members& workspace() {
  static const Members m = {{"id", q(kOtherUuid)}, {"name", q("Team Blue")}};
  return m;
}

inline Members grant_members(const Members& acct = account(), const Members& ws = workspace()) {
  return {{"grant_id", q(kUuid)},
          {"audience", q("vorn-shell")},
          {"account", object(acct)},
          {"workspace", object(ws)},
          {"install_id", q(kOtherUuid)},
          {"device_id", q("ABCDEFGHIJKLMNOPQRSTUVWXY2")},
          {"sign_pub", q(kKey44)},
          {"access", q("access-token.payload.signature")},
          {"refresh", q(kSecret43)},
          {"access_expires_at", q("2024-02-29T12:00:00.000Z")},
          {"refresh_expires_at", q("2024-03-29T12:00:00.000Z")}};
}

inline Members device_members() {
  return {{"device_id", q("ABCDEFGHIJKLMNOPQRSTUVWXY2")},
          {"sign_pub", q(kKey44)},
          {"kx_pub", q("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")},
          {"hw_hash", q(std::string(64, 'e'))},
          {"platform", q("linux")},
          {"app_version", q("0.3.21")}};
}

template <class Read>
auto read_whole(const std::string& text, Read read) {
  json::PullReader reader(text);
  auto got = read(reader);
  if (got && !reader.end()) return decltype(got)(std::unexpected(reader.error()));
  return got;
}

inline std::string written(const auto& record) {
  SecretBytes out;
  record.serialize(out);
  return std::string(out.view());
}

struct Case {
  std::string name;
  std::string json;
  std::string error;  // empty when accepted; else the start of the message
};

// Each case through `parse` (text to result).
template <class Parse>
void expect_parsed_cases(Parse parse, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto got = parse(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else if (!got) {
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.name << ": " << got.error().text();
    } else {
      ADD_FAILURE() << c.name << " was accepted";
    }
  }
}

// Each case through `read` (a pull reader's record reader) and the end of the text.
template <class Read>
void expect_cases(Read read, const std::vector<Case>& cases) {
  expect_parsed_cases([&](const std::string& text) { return read_whole(text, read); }, cases);
}

inline constexpr std::string_view kInvalid = "invalid native wire value";

}  // namespace vorn::desktop::cloud::test
