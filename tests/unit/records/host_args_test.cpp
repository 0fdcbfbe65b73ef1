#include "records/host_args.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::records {
namespace {

TEST(HostArgs, setup_expectations_come_in_pairs_with_the_downgrade_flag) {
  using Opt = std::optional<std::string>;
  struct Case {
    bool allow;
    Opt registered, installed;
    bool ok;
  };
  const Case cases[] = {
      {false, {}, {}, true},          {true, "2.0.0", "1.0.0", true}, {true, "2.0.0", {}, false},
      {true, {}, "1.0.0", false},     {true, {}, {}, false},          {false, "2.0.0", {}, false},
      {false, {}, "1.0.0", false},    {false, "2.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    const records::Setup s{"/home/u", Lifecycle::desktop, c.allow, c.registered, c.installed};
    const auto r = check_setup_expectations(s);
    EXPECT_EQ(r.has_value(), c.ok) << c.allow << c.registered.value_or("-") << c.installed.value_or("-");
    if (!r) {
      EXPECT_EQ(r.error().message, "runtime unavailable");
    }
    if (r && c.allow) {
      EXPECT_EQ(**r, (SetupExpectations{"2.0.0", "1.0.0"}));
    }
    if (r && !c.allow) {
      EXPECT_FALSE(r->has_value());
    }
  }
}

TEST(HostArgs, autostart_provider_and_action_are_exact) {
  struct Case {
    std::string provider, action;
    std::optional<bool> enabled;
  };
  const Case cases[] = {
      {"systemd-user", "enable", true},   {"systemd-user", "disable", false}, {"windows-task", "enable", true},
      {"Systemd-user", "enable", {}},     {"systemd-user", "Enable", {}},     {"launchd", "enable", {}},
      {"systemd-user", "toggle", {}},     {"", "", {}},
  };
  for (const auto& c : cases) {
    const auto r = check_autostart_input({"/home/u", c.provider, c.action});
    EXPECT_EQ(r.has_value(), c.enabled.has_value()) << c.provider << " " << c.action;
    if (r) {
      EXPECT_EQ(*r, *c.enabled);
    }
  }
}

}  // namespace
}  // namespace vorn::records
