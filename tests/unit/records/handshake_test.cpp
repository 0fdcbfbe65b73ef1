#include "records/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::records {
namespace {

std::vector<std::string> written() { return {kHandshakeCapabilities.begin(), kHandshakeCapabilities.end()}; }

TEST(HandshakeCapabilities, client_accepts_the_seven_names_each_once_in_any_order) {
  EXPECT_EQ(written(), (std::vector<std::string>{"auth.loopback", "auth.device_code", "auth.install", "engine.status",
                                                 "engine.install", "profiles.managed", "automation.scoped"}));
  struct Case {
    const char* what;
    std::vector<std::string> list;
    bool ok;
  };
  auto reversed = written();
  std::reverse(reversed.begin(), reversed.end());
  auto repeated = written();
  repeated[6] = repeated[0];
  auto missing = written();
  missing.pop_back();
  auto eighth = written();
  eighth.push_back("engine.ticket");
  auto renamed = written();
  renamed[3] = "Engine.status";
  const Case cases[] = {
      {"as written", written(), true},   {"other order", reversed, true},    {"one repeated", repeated, false},
      {"one missing", missing, false},   {"an eighth", eighth, false},       {"case differs", renamed, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_capabilities_ok(c.list), c.ok) << c.what;
}

}  // namespace
}  // namespace vorn::records
