/*
 * Tests the build-time asset generator from its parts up to the finished tool. Inline scripts are
 * found in HTML and hashed into policy sources, and keys are laid out in a perfect hash table that
 * is then read back with the slot arithmetic from siphash.hpp. The last tests run the real
 * executable through the shell, with ToolRun holding a temporary output folder for as long as its
 * results are needed.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "context/embed_assets/page_scripts.hpp"
#include "context/embed_assets/phf_builder.hpp"
#include "context/siphash.hpp"

namespace vorn::desktop::context::gen {
namespace {

// Tag and attribute names are matched without regard to case, and a '>' inside a quoted value does
// not end the tag. A src attribute drops the element's text, but data-src does not count as src,
// nor <scripts> as <script>. Scripts in comments, empty ones and unterminated ones give nothing,
// while a single space is kept as text.
TEST(InlineScripts, finds_exactly_the_inline_script_texts) {
  struct Case {
    std::string html;
    std::vector<std::string> expected;
  } cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"text/javascript\">b()</Script>", {"b()"}},
      {"<script src=\"/x.js\"></script><script>c()</script>", {"c()"}},
      {"<script type=module src=/x.js>ignored()</script>", {}},
      {"<script SRC='/x.js'></script>", {}},
      {"<script></script><script> </script>", {" "}},
      {"<!-- <script>hidden()</script> --><script>shown()</script>", {"shown()"}},
      {"<script data-x=\"a > b\">d()</script>", {"d()"}},
      {"<script data-src=\"x\">e()</script>", {"e()"}},
      {"<scripts>no</scripts><script>f()</script>", {"f()"}},
      {"<script>\n  g();\n</script>", {"\n  g();\n"}},
      {"<script>unterminated()", {}},
  };
  for (const auto& c : cases) {
    const auto found = inline_scripts(c.html);
    std::vector<std::string> got(found.begin(), found.end());
    EXPECT_EQ(got, c.expected) << c.html;
  }
}

TEST(InlineScripts, policy_source_is_the_sha256_of_the_exact_text) {
  // Values from an independent SHA-256 + base64 of the same texts.
  EXPECT_EQ(csp_sha256_source(std::string_view("first()")), "'sha256-fDYmfWjvur9AxjhDbjHe6RvExc05MbXhhrbgz2vvy/A='");
  // Newlines and indentation are part of what is hashed, because a browser hashes the element's
  // text unchanged; trimming would make the policy block the script.
  EXPECT_EQ(csp_sha256_source(std::string_view("\n  second();\n")),
            "'sha256-g0Qtcq42k5LfngamgpIFCT3vMS7tn6OlT+HpbdBqiPs='");
  EXPECT_EQ(csp_sha256_source(std::string_view("first()")).size(), 53u);
}

// Loops until the set holds n different keys, so repeated draws do no harm. The result is sorted,
// and the same seed gives the same keys.
std::vector<std::string> random_keys(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::set<std::string> keys;
  while (keys.size() < n) {
    std::string k = "/assets/";
    const std::size_t len = 1 + rng() % 24;
    for (std::size_t i = 0; i < len; ++i) k.push_back(static_cast<char>('a' + rng() % 26));
    keys.insert(k + ".js");
  }
  return {keys.begin(), keys.end()};
}

TEST(PerfectLayout, gives_every_key_its_own_slot_and_lookup_agrees) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 99u, 250u}) {
    const auto keys = random_keys(n, static_cast<unsigned>(n));
    const auto layout = build_perfect_layout(keys, bucket_count_for(n));
    ASSERT_TRUE(layout) << n;
    ASSERT_EQ(layout->displacements.size(), bucket_count_for(n));
    // n different slots for n keys, each computed modulo n below, means the table is full with no
    // gaps.
    std::set<std::size_t> slots(layout->slot_of_key.begin(), layout->slot_of_key.end());
    EXPECT_EQ(slots.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      // Repeats a lookup by hand: g modulo the number of buckets picks a displacement pair, and
      // that pair with the rest of the hash gives the slot. Builder and lookup must share this
      // arithmetic, or stored keys would not be found.
      const SlotHash h = slot_hash(layout->seed, keys[i]);
      const Displacement d = layout->displacements[h.g % layout->displacements.size()];
      EXPECT_EQ(displaced_slot(h, d.d1, d.d2, static_cast<std::uint32_t>(n)), layout->slot_of_key[i]);
    }
  }
  // 99 keys in 20 buckets is just under five keys per bucket.
  EXPECT_EQ(bucket_count_for(99), 20u);
}

TEST(PerfectLayout, is_deterministic_and_refuses_repeated_keys) {
  const auto keys = random_keys(40, 1);
  const auto a = build_perfect_layout(keys, 8);
  const auto b = build_perfect_layout(keys, 8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_EQ(a->slot_of_key, b->slot_of_key);
  // Equal keys hash alike under every seed, so no layout can part the two "/a". The builder has to
  // give up and return nothing.
  EXPECT_FALSE(build_perfect_layout({"/a", "/b", "/a"}, 1));
}

// The real tool, as the build runs it.
struct ToolRun {
  std::filesystem::path out;
  int status = -1;

  // mkdtemp replaces the X's in place, so it needs a writable string, and out is set only
  // afterwards. The tool runs at once, so status is ready when construction ends.
  explicit ToolRun(const std::filesystem::path& dist) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-embed-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    out = tmpl;
    run(dist);
  }
  ~ToolRun() { std::filesystem::remove_all(out); }

  // May be called again to write over the same two files. The quotes keep paths with spaces whole
  // in the shell, and error output is dropped because some tests expect a refusal.
  void run(const std::filesystem::path& dist) {
    const std::string cmd = std::string("'") + VORN_TEST_EMBED_TOOL + "' assets --dist '" + dist.string() +
                            "' --out-cpp '" + (out / "a.cpp").string() + "' --out-blob '" + (out / "a.bin").string() +
                            "' --function t::store 2>/dev/null";
    const int raw = std::system(cmd.c_str());
    // system returns a wait status, whose exit code is meaningful only after a normal exit; other
    // endings become -1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string read(const char* name) const {
    std::ifstream in(out / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST(EmbedTool, output_depends_only_on_the_input) {
  ToolRun t(VORN_TEST_FIXTURE_DIST);
  ASSERT_EQ(t.status, 0);
  // Both files are read before the second run overwrites them. The check for a non-empty blob
  // keeps two empty outputs from counting as equal.
  const std::string cpp = t.read("a.cpp"), bin = t.read("a.bin");
  EXPECT_FALSE(bin.empty());
  t.run(VORN_TEST_FIXTURE_DIST);
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.read("a.cpp"), cpp);
  EXPECT_EQ(t.read("a.bin"), bin);
}

TEST(EmbedTool, refuses_links_and_empty_folders) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-dist-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dist = tmpl;
  {
    ToolRun empty(dist);
    EXPECT_NE(empty.status, 0);
  }
  // The same folder is tried empty, with one page, then with a link added. The success in the
  // middle shows that the link alone causes the last refusal.
  std::ofstream(dist / "index.html") << "<p>x</p>";
  {
    ToolRun plain(dist);
    EXPECT_EQ(plain.status, 0);
  }
  std::filesystem::create_symlink("/etc/hostname", dist / "linked.txt");
  {
    ToolRun linked(dist);
    EXPECT_NE(linked.status, 0) << "a link could embed a file from outside the folder";
  }
  // remove_all deletes the link itself and does not follow it, so the target stays untouched.
  std::filesystem::remove_all(dist);
}

}  // namespace
}  // namespace vorn::desktop::context::gen
