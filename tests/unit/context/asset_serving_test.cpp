/*
 * Follows a request from its path to the finished response: request_key turns the path into a
 * store key, and serve_asset looks the key up, tries the HTML variants and finally falls back to
 * the start page. HTML responses also carry a content security policy in which script hashes from
 * the store are added to the configured sources. Most tests use the fixture store and compare
 * bodies with the files on disk; one builds a damaged store and another uses the store embedded in
 * the program.
 */
#include "context/asset_serving.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "dist_files.hpp"

namespace vorn::desktop::context {
namespace {

using vorn::test::fixture_asset_store;

// Returns a copy, so it can be called on a temporary response. A missing header gives an empty
// string, the same as an empty value, which is why has_header exists beside it.
std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

bool has_header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return true;
  }
  return false;
}

// "a x y; b z" -> {a: [x, y], b: [z]}; a repeated directive fails the test.
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& value) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream directives(value);
  std::string directive;
  while (std::getline(directives, directive, ';')) {
    std::stringstream words(directive);
    std::string name, word;
    // Extraction skips the space left after each semicolon, so the name comes out without it.
    words >> name;
    std::vector<std::string> sources;
    while (words >> word) sources.push_back(word);
    // emplace keeps the first entry and reports false for a repeated name. The failure is
    // recorded, but parsing goes on.
    EXPECT_TRUE(out.emplace(name, sources).second) << name;
  }
  return out;
}

TEST(AssetServing, request_paths_map_to_keys) {
  struct Case {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/settings", "/settings"},
      {"/settings/", "/settings"},
      {"/assets/a.js?v=1#frag", "/assets/a.js"},
      {"/assets/a.js#frag?x", "/assets/a.js"},
      {"/assets/%69ndex.js", "/assets/index.js"},
      {"/with%20space.txt", "/with space.txt"},
      {"/bad%zzescape", "/bad%zzescape"},
      {"/cut%4", "/cut%4"},
      {"?only=query", "/index.html"},
  };
  // Query and fragment are cut at whichever comes first, and an empty rest means the start page.
  // `%69` is decoded to `i`, but an invalid or cut-off escape such as `%zz` or `%4` stays as
  // written.
  for (const auto& c : cases) EXPECT_EQ(request_key(c.path), c.key) << c.path;
}

TEST(AssetServing, serves_files_and_falls_back_to_the_start_page) {
  const AssetStore& store = fixture_asset_store();
  const auto config = make_app_config();
  const auto files = vorn::test::read_dist(VORN_TEST_FIXTURE_DIST);
  struct Case {
    std::string_view path;
    std::string_view served;
    std::string_view content_type;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/settings", "/index.html", "text/html; charset=utf-8"},         // a route of the page
      {"/profiles/42/edit", "/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "/index.html", "text/html; charset=utf-8"},       // no case folding
      {"/Assets/zeta.js", "/index.html", "text/html; charset=utf-8"},
      {"/about", "/about.html", "text/html; charset=utf-8"},            // key + ".html"
      {"/docs", "/docs/index.html", "text/html; charset=utf-8"},        // key + "/index.html"
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
      {"/assets/main-AbC_12-x.js?v=1#f", "/assets/main-AbC_12-x.js", "text/javascript; charset=utf-8"},
      {"/assets/%6Dain-AbC_12-x.js", "/assets/main-AbC_12-x.js", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "/assets/style.css", "text/css; charset=utf-8"},
      {"/assets/flag-de.svg", "/assets/flag-de.svg", "image/svg+xml"},
      {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
      {"/assets/data.json", "/assets/data.json", "application/json"},
      {"/assets/with%20space.txt", "/assets/with space.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const AssetResponse r = serve_asset(store, config.csp, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    // r.key names the entry that was really served, which tells a fallback from a direct hit:
    // "/settings" ends at "/index.html" with status 200, not 404.
    EXPECT_EQ(r.key, c.served) << c.path;
    EXPECT_EQ(r.body, files.at(std::string(c.served))) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.content_type) << c.path;
    // The policy must be there for HTML and absent for everything else, so both directions are
    // checked in one comparison.
    EXPECT_EQ(has_header(r, "Content-Security-Policy"), c.served.ends_with(".html")) << c.path;
  }
}

TEST(AssetServing, html_carries_the_policy_with_the_page_hashes) {
  const AssetStore& store = fixture_asset_store();
  const auto config = make_app_config();
  // The second path is a route that falls back to the start page, so it must get the hashes of
  // that page and not a policy without them.
  for (std::string_view path : {"/", "/settings"}) {
    const auto policy = parse_policy(header(serve_asset(store, config.csp, path), "Content-Security-Policy"));
    ASSERT_EQ(policy.size(), 5u) << path;
    std::vector<std::string> script_src = {"'self'"};
    for (const auto& h : store.script_hashes_for("/index.html")) script_src.emplace_back(h.text);
    ASSERT_EQ(script_src.size(), 5u);  // 'self', three script files, one inline script
    // Compares order as well: 'self' first, then the hashes in the order the store gives them.
    EXPECT_EQ(policy.at("script-src"), script_src);
    EXPECT_EQ(policy.at("default-src"), std::vector<std::string>{"'self'"});
    EXPECT_EQ(policy.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
    EXPECT_EQ(policy.at("img-src"), (std::vector<std::string>{"'self'", "data:"}));
    const auto& connect = policy.at("connect-src");
    ASSERT_FALSE(connect.empty());
    EXPECT_EQ(connect.front(), "'self'");
    EXPECT_TRUE(connect.back().starts_with("https://")) << "the error-report service";
    for (const auto& source : connect) {
      EXPECT_EQ(source.find("127.0.0.1"), std::string::npos) << "the daemon is reached only through the host";
      EXPECT_EQ(source.find("localhost"), std::string::npos) << source;
    }
  }
  // A page without inline scripts gets the global hashes only.
  const auto docs = parse_policy(header(serve_asset(store, config.csp, "/docs"), "Content-Security-Policy"));
  // 'self' and the three script files make 4.
  EXPECT_EQ(docs.at("script-src").size(), 4u);
  const auto about = parse_policy(header(serve_asset(store, config.csp, "/about"), "Content-Security-Policy"));
  // Those 4 plus two hashes that belong to this page make 6.
  EXPECT_EQ(about.at("script-src").size(), 6u);
}

TEST(AssetServing, a_damaged_entry_falls_through_to_the_start_page) {
  const AssetStore& fixture = fixture_asset_store();
  // Copies the entries, so the fixture store shared with other tests stays intact.
  std::vector<AssetEntry> entries(fixture.entries().begin(), fixture.entries().end());
  for (auto& e : entries) {
    // Shortens only the view of the data; key and position stay the same, so the copied lookup
    // table still finds the entry.
    if (e.key == "/assets/zeta.js" || e.key == "/about.html") e.data = e.data.first(e.data.size() / 2);
  }
  PerfectTable<AssetEntry> table = fixture.asset_table();
  table.entries = entries;
  // `entries` has to outlive this store, which goes on reading it: the change made to the vector
  // further down shows up in the later request.
  const AssetStore damaged(table, fixture.global_script_hashes(), fixture.page_table());
  const auto config = make_app_config();
  EXPECT_EQ(serve_asset(damaged, config.csp, "/assets/zeta.js").key, "/index.html");
  // The path leads to "/about.html", which is damaged, so the search goes on to the start page and
  // does not fail.
  EXPECT_EQ(serve_asset(damaged, config.csp, "/about").key, "/index.html");
  // An undamaged neighbour is still served as itself.
  EXPECT_EQ(serve_asset(damaged, config.csp, "/assets/alpha.js").key, "/assets/alpha.js");

  for (auto& e : entries) {
    // Takes away the last fallback as well, and only then does a request end in 404, with no body
    // and no policy.
    if (e.key == "/index.html") e.data = {};
  }
  const AssetResponse none = serve_asset(damaged, config.csp, "/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.body.empty());
  EXPECT_FALSE(has_header(none, "Content-Security-Policy"));
}

TEST(AssetServing, the_program_serves_its_placeholder_page) {
  const auto config = make_app_config();
  const AssetResponse r = serve_asset(embedded_asset_store(), config.csp, "/");
  ASSERT_EQ(r.status, 200);
  const std::string body(r.body.begin(), r.body.end());
  EXPECT_NE(body.find("id=\"root\""), std::string::npos);
  const auto policy = parse_policy(header(r, "Content-Security-Policy"));
  // Counted from the embedded store, plus one for 'self', so the test holds when the number of
  // scripts on the page changes.
  EXPECT_EQ(policy.at("script-src").size(), 1 + embedded_asset_store().script_hashes_for("/index.html").size());
}

}  // namespace
}  // namespace vorn::desktop::context
