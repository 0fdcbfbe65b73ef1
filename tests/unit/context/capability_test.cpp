/*
 * Pins down which plugin commands are granted, to which window and from which origin. The grant
 * table is first read directly and counted per plugin, then capability_allows is asked about its
 * keys and about windows, origins and keys that must be refused. The plugin-command test and the
 * window pattern matcher are checked separately with plain strings. Widening or narrowing the
 * grants therefore means changing the expected counts here too.
 */
#include "context/capability.hpp"

#include <gtest/gtest.h>

#include <map>

#include "context/app_config.hpp"

namespace vorn::desktop::context {
namespace {

TEST(Capability, grants_the_listed_plugin_commands_by_plugin) {
  std::map<std::string, int> per_plugin;
  for (const AllowedCommand& c : allowed_commands()) {
    // Both ASSERTs must come before the substr, which relies on the 7-character prefix and on a
    // bar. For "plugin:window|inner_size" the bar is at 13, so substr(7, 6) gives "window".
    ASSERT_TRUE(c.key.starts_with("plugin:")) << c.key;
    const auto bar = c.key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << c.key;
    ++per_plugin[std::string(c.key.substr(7, bar - 7))];
    EXPECT_EQ(c.grant.window_pattern, "main");
    EXPECT_EQ(c.grant.origin, GrantOrigin::local);
  }
  const std::map<std::string, int> expected = {
      {"app", 8},   {"dialog", 3},  {"event", 4}, {"fs", 2},        {"image", 5},
      {"log", 1},   {"menu", 22},   {"path", 8},  {"process", 1},   {"resources", 1},
      {"tray", 12}, {"webview", 4}, {"window", 28},
  };
  // Comparing whole maps also catches a plugin that appears or vanishes. The counts add up to the
  // 99 below; swapping one command for another within a plugin would not show in them.
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(allowed_commands().size(), 99u);
  EXPECT_TRUE(denied_commands().empty());
}

TEST(Capability, allows_every_key_for_main_from_the_local_origin) {
  for (const AllowedCommand& c : allowed_commands()) {
    EXPECT_TRUE(capability_allows("main", kLocalOrigin, c.key)) << c.key;
  }
  // The origin is spelled out here instead of using kLocalOrigin, so a change to that constant
  // fails the test.
  for (std::string_view key : {"plugin:window|inner_size", "plugin:fs|read_text_file", "plugin:fs|write_text_file",
                               "plugin:dialog|open", "plugin:dialog|save", "plugin:process|restart",
                               "plugin:log|log", "plugin:event|listen", "plugin:app|version"}) {
    EXPECT_TRUE(capability_allows("main", "vorn://localhost", key)) << key;
  }
}

TEST(Capability, refuses_other_windows_origins_and_keys) {
  // The label must match whole and in case: "mai" and "main2" would pass a prefix test, " main" a
  // trimming one.
  for (std::string_view window : {"", "other", "Main", "main2", "mai", " main", "settings"}) {
    EXPECT_FALSE(capability_allows(window, kLocalOrigin, "plugin:window|inner_size")) << window;
  }
  // The origin is compared whole as well, so a longer host, a trailing slash, another scheme or
  // upper case is refused.
  for (std::string_view origin :
       {"", "null", "http://127.0.0.1:1420", "https://vorn.example", "vorn://localhost.evil", "vorn://localhost/",
        "vorn://other", "VORN://LOCALHOST", "http://localhost", "file://"}) {
    EXPECT_FALSE(capability_allows("main", origin, "plugin:window|inner_size")) << origin;
  }
  // Real plugins with commands that are not granted come first, then malformed keys: a trailing
  // space, an upper-case prefix, no command after the bar. A name without the plugin prefix is
  // refused too.
  for (std::string_view key :
       {"plugin:window|set_size", "plugin:window|close", "plugin:shell|open", "plugin:shell|execute",
        "plugin:updater|check", "plugin:updater|install", "plugin:fs|read_file", "plugin:fs|write_file",
        "plugin:fs|remove", "plugin:process|exit", "plugin:webview|create_webview", "plugin:dialog|ask",
        "plugin:app|app_hide", "plugin:window|inner_size ", "PLUGIN:window|inner_size", "plugin:window|",
        "plugin:", "settings_get", ""}) {
    EXPECT_FALSE(capability_allows("main", kLocalOrigin, key)) << key;
  }
}

// capability_allows refuses "settings_get" above, so a false here has to be read as "not subject
// to that check", not as a refusal.
TEST(Capability, only_plugin_commands_are_gated) {
  EXPECT_TRUE(is_plugin_command("plugin:fs|read_text_file"));
  EXPECT_FALSE(is_plugin_command("settings_get"));
  EXPECT_FALSE(is_plugin_command("api_request"));
}

// '*' takes any run of characters, even none, and '?' exactly one. The pattern must cover the
// whole label: "m*n" matches "main" with '*' as "ai" but fails on "mainx", and "m?in" fails on
// "min" because '?' uses up the 'i'.
TEST(Capability, window_patterns_are_globs) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  } cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "", false},      {"*", "", true},
      {"*", "any", true},     {"m*n", "main", true},    {"m*n", "mainx", false},  {"m?in", "main", true},
      {"m?in", "min", false}, {"*-*", "a-b", true},     {"*-*", "ab", false},     {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace vorn::desktop::context
