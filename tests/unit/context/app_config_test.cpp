/*
 * Compares two forms of the application's configuration: the JSON document embedded as text and
 * the AppConfig that make_app_config builds in code. The document is parsed by Boost.JSON, and
 * each test checks one section against the runtime copy or against fixed values. Where the two
 * differ on purpose, as with the version and the bundled daemon, the test states both sides. A
 * setting changed in one form therefore has to be changed in the other and often here as well.
 */
#include "context/app_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

// Boost.JSON compiled into this test only: an independent reader of the document.
#include <boost/json/src.hpp>

#include <vorn/version.hpp>

namespace vorn::desktop::context {
namespace {

namespace json = boost::json;

// Parses anew on each call and returns an object of its own, so references taken from it last only
// as long as the caller's variable. Malformed JSON throws.
json::object document() { return json::parse(config_document()).as_object(); }

TEST(ConfigDocument, is_json_with_cr_lf_line_ends) {
  const std::string_view doc = config_document();
  ASSERT_FALSE(doc.empty());
  std::size_t lines = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      ++lines;
      // The index test comes first, so a line feed at position 0 fails without reading before the
      // text.
      EXPECT_TRUE(i > 0 && doc[i - 1] == '\r') << "bare line feed at " << i;
    } else if (doc[i] == '\r') {
      EXPECT_TRUE(i + 1 < doc.size() && doc[i + 1] == '\n') << "bare carriage return at " << i;
    }
  }
  // Without a minimum, a document on one line would pass the loop with nothing checked.
  EXPECT_GT(lines, 50u);
  EXPECT_NO_THROW(document());
}

TEST(ConfigDocument, names_the_identity_the_runtime_copy_uses) {
  const auto doc = document();
  const AppConfig config = make_app_config();
  EXPECT_EQ(doc.at("identifier").as_string(), kIdentifier);
  EXPECT_EQ(config.identifier, kIdentifier);
  EXPECT_EQ(kIdentifier, "com.vorn.desktop");
  EXPECT_EQ(doc.at("productName").as_string(), "Vorn");
  EXPECT_EQ(doc.at("mainBinaryName").as_string(), "Vorn");
  // The document defers the version to the front end's package manifest; the runtime
  // copy carries the build's version.
  EXPECT_EQ(doc.at("version").as_string(), "../package.json");
  EXPECT_EQ(config.version, vorn::kVersion);
  EXPECT_EQ(doc.at("build").at("frontendDist").as_string(), "../dist");
  EXPECT_EQ(doc.at("build").at("devUrl").as_string(), config.build.dev_url);
  EXPECT_EQ(config.build.dev_url, "http://127.0.0.1:1420");
}

TEST(ConfigDocument, window_main_matches_the_runtime_copy) {
  const auto doc = document();
  const auto& windows = doc.at("app").at("windows").as_array();
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0].as_object();
  const AppConfig config = make_app_config();
  const WindowSettings* main = find_window(config, "main");
  ASSERT_NE(main, nullptr);
  // An unknown label gives null and does not fall back to the first window.
  EXPECT_EQ(find_window(config, "other"), nullptr);
  EXPECT_EQ(w.at("label").as_string(), main->label);
  EXPECT_EQ(w.at("title").as_string(), "Vorn");
  EXPECT_EQ(main->title, "Vorn");
  EXPECT_EQ(w.at("width").as_int64(), 1440);
  EXPECT_EQ(w.at("height").as_int64(), 900);
  EXPECT_EQ(w.at("minWidth").as_int64(), 1200);
  EXPECT_EQ(w.at("minHeight").as_int64(), 720);
  EXPECT_EQ(main->size, (LogicalSize{1440, 900}));
  EXPECT_EQ(main->min_size, (LogicalSize{1200, 720}));
  EXPECT_FALSE(main->max_size);
  // The first element spells out std::pair and so fixes the type for the rest, which can be plain
  // braces. Each of these switches must be true in both forms.
  for (const auto& [key, value] : {std::pair{"resizable", main->resizable}, {"center", main->center},
                                   {"decorations", main->decorations}, {"dragDropEnabled", main->drag_drop_enabled},
                                   {"useHttpsScheme", main->use_https_scheme}}) {
    EXPECT_TRUE(w.at(key).as_bool()) << key;
    EXPECT_TRUE(value) << key;
  }
  // Six attributes are compared one by one above and five in the loop, 11 in all. A new attribute
  // in the document fails here until it is compared too.
  EXPECT_EQ(w.size(), 11u) << "the document sets no other window attribute";
  EXPECT_EQ(main->url, "index.html");
  EXPECT_FALSE(main->theme);
  EXPECT_FALSE(main->maximized || main->fullscreen || main->transparent || main->always_on_top ||
               main->skip_taskbar || main->content_protected || main->zoom_hotkeys_enabled);
}

TEST(ConfigDocument, policy_has_exactly_the_five_directives_of_the_runtime_copy) {
  const auto doc = document();
  const auto& csp = doc.at("app").at("security").at("csp").as_object();
  const AppConfig config = make_app_config();
  ASSERT_EQ(csp.size(), 5u);
  ASSERT_EQ(config.csp.size(), 5u);
  // The sizes are equal, so looking up the runtime names in the document is enough to find a
  // missing or renamed directive, as long as the runtime names are distinct.
  for (const CspDirective& d : config.csp) {
    ASSERT_TRUE(csp.contains(d.name)) << d.name;
    EXPECT_EQ(csp.at(d.name).as_string(), d.sources) << d.name;
  }
  EXPECT_EQ(csp.at("script-src").as_string(), "'self'");
}

std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes.
  // The output string starts as long as the input, which is more than it needs.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // Drops one byte per `=`. For "QQ==" three bytes are decoded and two removed, which leaves "A".
  while (!text.empty() && text.back() == '=') {
    out.pop_back();
    text.remove_suffix(1);
  }
  return out;
}

TEST(ConfigDocument, updater_settings_match_the_runtime_copy) {
  const auto doc = document();
  const auto& updater = doc.at("plugins").at("updater").as_object();
  const auto& endpoints = updater.at("endpoints").as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string_view endpoint = endpoints[0].as_string();
  EXPECT_EQ(endpoint, kUpdaterEndpoint);
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  // The placeholders in double braces must still be unexpanded in the document.
  EXPECT_TRUE(endpoint.ends_with("/vorn-releases/desktop/{{target}}/{{arch}}/latest.json")) << endpoint;
  EXPECT_EQ(updater.at("windows").at("installMode").as_string(), "passive");

  const std::string_view pubkey = updater.at("pubkey").as_string();
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string key_file = base64_decode(pubkey);
  EXPECT_TRUE(key_file.starts_with("untrusted comment: minisign public key ")) << key_file;
  // A minisign public key file has two lines, the comment and the key, each ended by a line feed.
  EXPECT_EQ(std::count(key_file.begin(), key_file.end(), '\n'), 2);

  const AppConfig config = make_app_config();
  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_EQ(config.plugins[0].name, "updater");
  // Both sides are compared as parsed values, so spacing and member order may differ.
  EXPECT_EQ(json::parse(config.plugins[0].json), json::value(updater));
}

TEST(ConfigDocument, packaging_lists_the_daemon_only_in_the_runtime_copy) {
  const auto doc = document();
  const auto& bundle = doc.at("bundle").as_object();
  EXPECT_FALSE(bundle.contains("externalBin"));
  // Searches the raw text as well, which also rules the name out at any other level of the
  // document.
  EXPECT_EQ(config_document().find("externalBin"), std::string_view::npos);
  const AppConfig config = make_app_config();
  EXPECT_EQ(config.bundle.external_binaries, std::vector<std::string>{"binaries/vornd"});
  const auto& icons = bundle.at("icon").as_array();
  // Has to hold before the loop, which uses one index for both lists. The order of the icons
  // counts too.
  ASSERT_EQ(icons.size(), config.bundle.icons.size());
  for (std::size_t i = 0; i < icons.size(); ++i) EXPECT_EQ(icons[i].as_string(), config.bundle.icons[i]);
  EXPECT_EQ(bundle.at("category").as_string(), "DeveloperTool");
  EXPECT_EQ(bundle.at("shortDescription").as_string(), "Profile manager for Vorn Browser");
  EXPECT_EQ(bundle.at("linux").at("deb").at("depends").as_array()[0].as_string(), "libc6 (>= 2.39)");
}

TEST(WindowTheme, saved_setting_fixes_the_theme_or_follows_the_system) {
  EXPECT_EQ(window_theme_for_setting("dark"), WindowTheme::dark);
  EXPECT_EQ(window_theme_for_setting("light"), WindowTheme::light);
  EXPECT_EQ(window_theme_for_setting("system"), std::nullopt);
  // Matching is exact, so a different letter case is treated like any unknown value and follows
  // the system.
  EXPECT_EQ(window_theme_for_setting("Dark"), std::nullopt);
}

}  // namespace
}  // namespace vorn::desktop::context
