/*
 * Checks embedded asset stores byte for byte against the folders they were made from, then probes
 * lookup, decompression and script hashes. read_dist supplies the expected key-to-bytes map, so
 * the files on disk are the reference and no list has to be kept here. The program's own front end
 * and a fixture with known keys are both used. find gives an entry with its compressed bytes and
 * get gives decompressed ones, while brotli_decompress is also called directly on streams the
 * stores would not hold.
 */
#include "context/asset_store.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "dist_files.hpp"

namespace vorn::desktop::context {
namespace {

using vorn::test::bytes_of;
using vorn::test::fixture_asset_store;
using vorn::test::read_dist;

// Equal counts plus a match for each file rule out extra entries as well as missing ones. An empty
// folder is refused first, since the loop would otherwise pass without comparing anything. A
// failed ASSERT leaves this helper but not the test that called it.
void expect_store_holds_exactly(const AssetStore& store, const std::filesystem::path& dist) {
  const auto files = read_dist(dist);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(store.entries().size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto got = store.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, bytes) << key;
  }
}

TEST(AssetStore, every_file_of_the_program_front_end_round_trips) {
  expect_store_holds_exactly(embedded_asset_store(), VORN_TEST_FRONTEND_DIST);
}

TEST(AssetStore, every_file_of_the_fixture_round_trips_from_its_own_slot) {
  const AssetStore& store = fixture_asset_store();
  expect_store_holds_exactly(store, VORN_TEST_FIXTURE_DIST);
  std::set<std::string_view> keys;
  for (const AssetEntry& e : store.entries()) {
    // insert reports false in second for a key seen before, so a repeated key fails here.
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    // Addresses are compared, not contents: find must lead back to this very entry in the table.
    EXPECT_EQ(store.find(e.key), &e) << e.key;
  }
}

TEST(AssetStore, keys_not_stored_exactly_find_nothing) {
  const AssetStore& store = fixture_asset_store();
  // Near misses of real paths: lookup does not fold case, decode percent escapes, merge slashes,
  // add a missing leading slash or turn a folder into its index page.
  for (std::string_view miss : {"", "/", "index.html", "/INDEX.HTML", "/Index.html", "/index.htm",
                                "/index.html ", "/index.html/", "//index.html", "/assets/with%20space.txt",
                                "/docs", "/docs/", "/assets"}) {
    EXPECT_FALSE(store.get(miss)) << miss;
  }
  // The length is given because "/index.html" is 11 characters and the 12th is the NUL. A
  // comparison that stopped at the NUL would wrongly find the page.
  EXPECT_FALSE(store.get(std::string_view("/index.html\0", 12)));
  // Every stored key with one byte changed, cut short or extended.
  for (const AssetEntry& e : store.entries()) {
    for (std::size_t i = 0; i < e.key.size(); ++i) {
      std::string k(e.key);
      // Flipping 0x20 swaps the case of a letter and turns '/' (0x2f) into 0x0f. Under a perfect
      // hash a foreign string still lands in some slot, so these misses depend on comparing the
      // whole key.
      k[i] = static_cast<char>(k[i] ^ 0x20);
      EXPECT_EQ(store.find(k), nullptr) << k;
    }
    EXPECT_EQ(store.find(e.key.substr(0, e.key.size() - 1)), nullptr);
    EXPECT_EQ(store.find(std::string(e.key) + "x"), nullptr);
  }
  // The fixed seed gives the same 10000 strings on each run, so a failure can be repeated. Each is
  // "/" plus 0 to 29 printable characters (codes 32 to 126). A hit is accepted if the folder
  // really has that file.
  std::mt19937 rng(42);
  for (int i = 0; i < 10000; ++i) {
    std::string k = "/";
    for (std::size_t n = rng() % 30; n > 0; --n) k.push_back(static_cast<char>(32 + rng() % 95));
    if (store.find(k) != nullptr) {
      EXPECT_TRUE(read_dist(VORN_TEST_FIXTURE_DIST).contains(k)) << k;
    }
  }
}

// size goes in as the capacity of the worst-case buffer and comes back as the number of bytes
// written, hence the resize. EXPECT is used because ASSERT cannot return from a function with a
// result.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetStore, a_damaged_stream_counts_as_missing) {
  const AssetStore& fixture = fixture_asset_store();
  const AssetEntry* index = fixture.find("/index.html");
  ASSERT_NE(index, nullptr);
  const std::vector<std::uint8_t> whole(index->data.begin(), index->data.end());
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0);
  // XOR with 0xff changes all eight bits, so the copy surely differs from the original. It stays
  // out of the list below because Brotli carries no checksum, and a changed stream may still
  // decode.
  std::vector<std::uint8_t> flipped = whole;
  flipped[flipped.size() / 2] ^= 0xff;
  const std::vector<std::vector<std::uint8_t>> damaged = {
      {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)},  // truncated
      {},                                                                           // empty
      trailing,                                                                     // bytes after the end
      bytes_of("not a brotli stream at all"),
  };
  for (const auto& stream : damaged) {
    EXPECT_FALSE(brotli_decompress(stream)) << stream.size();
  }
  // A flipped byte is either refused or decodes to other bytes; never the original.
  const auto from_flipped = brotli_decompress(flipped);
  EXPECT_TRUE(!from_flipped || *from_flipped != *fixture.get("/index.html"));
}

TEST(AssetStore, decompression_grows_past_many_times_the_stream_size) {
  // 3145745 bytes from a stream of under 1000 is a ratio above 3000, so a buffer sized by a modest
  // multiple of the input has to grow repeatedly. The extra 17 keep the length off a round block
  // size.
  const std::string text(3 * 1024 * 1024 + 17, 'a');
  const auto stream = compress(text);
  ASSERT_LT(stream.size(), 1000u);
  const auto out = brotli_decompress(stream);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, bytes_of(text));
  // Empty text still compresses to a valid stream, which must decode to an empty buffer. That
  // differs from a stream of no bytes, refused in the test above.
  const auto empty = brotli_decompress(compress(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AssetStore, each_get_returns_a_new_buffer) {
  const AssetStore& store = fixture_asset_store();
  // Writing to the first buffer must reach neither the second nor what a later get returns.
  auto a = store.get("/assets/style.css");
  auto b = store.get("/assets/style.css");
  ASSERT_TRUE(a && b);
  (*a)[0] = 'X';
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*b, *store.get("/assets/style.css"));
}

// Reduces the entries to their policy strings so lists can be compared directly; the kind would be
// lost that way, so it is checked here.
std::vector<std::string_view> texts(const std::vector<CspHashEntry>& hashes) {
  std::vector<std::string_view> out;
  for (const auto& h : hashes) {
    EXPECT_EQ(h.kind, CspHashKind::script);
    out.push_back(h.text);
  }
  return out;
}

TEST(AssetStore, script_hashes_are_the_global_ones_then_the_page_ones) {
  const std::vector<std::string_view> global = {
      "'sha256-Ly2KtkU4likOQKAH8d+WHMYAQGLIagoeZIDoziAaWKo='",  // /assets/alpha.js
      "'sha256-yLXPrNqOg2zduz+hhZxEWsf9kxOSPij6Uw2rdkK5jc4='",  // /assets/main-AbC_12-x.js
      "'sha256-MrSyG8NShbg+6VR481rGk69GOk9SA0kkF83bFDS4h7Y='",  // /assets/zeta.js
  };
  auto with = [&](std::initializer_list<std::string_view> page) {
    auto v = global;
    v.insert(v.end(), page);
    return v;
  };
  const AssetStore& store = fixture_asset_store();
  EXPECT_EQ(texts(store.script_hashes_for("/index.html")),
            with({"'sha256-8sd7gaUQpl/Wix4sdPxGszfH4u2wQeq2HrKgY5TT1JU='"}));
  // Two inline scripts give two hashes after the global ones. They are the values
  // generator_test.cpp expects for "first()" and "\n  second();\n".
  EXPECT_EQ(texts(store.script_hashes_for("/about.html")),
            with({"'sha256-fDYmfWjvur9AxjhDbjHe6RvExc05MbXhhrbgz2vvy/A='",
                  "'sha256-g0Qtcq42k5LfngamgpIFCT3vMS7tn6OlT+HpbdBqiPs='"}));
  // With no inline script hashes to add, a page gets just the global list, and so does a path that
  // is not stored.
  EXPECT_EQ(texts(store.script_hashes_for("/docs/index.html")), global);
  EXPECT_EQ(texts(store.script_hashes_for("/nowhere")), global);
}

TEST(AssetStore, the_placeholder_page_hashes_its_one_inline_script) {
  const AssetStore& store = embedded_asset_store();
  const auto hashes = store.script_hashes_for("/index.html");
  std::size_t scripts = 0;
  // The bool adds 0 or 1, so this counts the .js files at any depth; the + 1 below is the page's
  // inline script.
  for (const auto& [key, bytes] : read_dist(VORN_TEST_FRONTEND_DIST)) scripts += key.ends_with(".js");
  EXPECT_EQ(hashes.size(), scripts + 1);
  // Two quotes, the 7 characters of "sha256-" and 44 of base64 for a 32-byte digest make 53.
  for (const auto& h : hashes) EXPECT_EQ(h.text.size(), 53u);
}

}  // namespace
}  // namespace vorn::desktop::context
