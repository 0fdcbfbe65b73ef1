/*
 * Draws pseudo-random Instance and Prefs records from fixed seeds and checks that each one
 * survives being written and read. The first test goes through the records' own JSON text. The
 * second goes through JsonValue, with compact and indented text in between for Instance, while
 * Prefs passes straight from value to record.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "record_fixtures.hpp"

namespace vorn::json::testing {
namespace {

// All draws come from the one rng_, so adding, removing or reordering a draw changes every record
// after it. The standard leaves the distributions' algorithm open, so the same seed can give other
// records with another standard library.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1: for 0 the subtraction wraps and the whole 64-bit range
  // comes back.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::uint64_t any_u64() {
    // Two of the four outcomes are the ends of the range, so about half the draws test a limit.
    switch (below(4)) {
      case 0: return 0;
      case 1: return UINT64_MAX;
      default: return std::uniform_int_distribution<std::uint64_t>()(rng_);
    }
  }
  std::int64_t any_i64() {
    switch (below(4)) {
      case 0: return INT64_MIN;
      case 1: return INT64_MAX;
      default: return std::uniform_int_distribution<std::int64_t>()(rng_);
    }
  }
  // Texts mixing every byte class the writer treats apart: controls, quotation
  // mark, backslash, ASCII, two- to four-byte characters.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\t", "\n", "\r", "\b", "\f",
                                         "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                         "{", "]", ":", ","};
    std::string s;
    std::size_t n = below(12);
    for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    // A zero byte can't be among the pieces, because appending a C string stops at it. About one
    // text in eight gets one at its end.
    if (below(8) == 0) s.push_back('\0');
    return s;
  }

  ProcessStart process_start() {
    ProcessStart p;
    if (below(2)) {
      p.value = ProcessStart::Linux{text(), text()};
    } else {
      p.value = ProcessStart::Windows{text()};
    }
    return p;
  }

  Instance instance() {
    Instance i;
    i.generation = text();
    // The cast keeps the low 32 bits, so both limits survive it: 0 stays 0 and UINT64_MAX becomes
    // UINT32_MAX.
    i.pid = static_cast<std::uint32_t>(any_u64());
    i.size = any_u64();
    i.process_start = process_start();
    for (std::size_t n = below(4); n > 0; --n) i.capabilities.push_back(text());
    if (below(2)) i.mode = static_cast<std::uint16_t>(any_u64());
    i.target = below(2) ? RuntimeTarget::linux_x64 : RuntimeTarget::windows_x64;
    return i;
  }

  Prefs prefs() {
    Prefs p;
    // Relies on 0, 1 and 2 all being Theme values that the writer and reader know.
    p.theme = static_cast<Theme>(below(3));
    if (below(2)) p.data_dir = text();
    p.check_updates = below(2) != 0;
    for (std::size_t n = below(3); n > 0; --n) {
      // A name drawn twice, such as two empty texts, overwrites the earlier entry, so there may be
      // fewer entries than rounds.
      p.update_security[text()] = Highwater{any_u64(), text(), any_i64()};
    }
    return p;
  }

 private:
  std::mt19937 rng_;
};

TEST(RoundTrip, written_records_read_back_the_same) {
  Generator g(20260101);
  for (int round = 0; round < 500; ++round) {
    Instance i = g.instance();
    std::string text = i.to_json();
    auto back = Instance::from_json(text);
    // Stops before the dereference below and prints the text, which is enough to repeat the
    // failure without the generator.
    ASSERT_TRUE(back) << back.error().text() << "\n" << text;
    EXPECT_EQ(*back, i) << text;

    Prefs p = g.prefs();
    std::string ptext = p.to_json();
    auto pback = Prefs::from_json(ptext);
    ASSERT_TRUE(pback) << pback.error().text() << "\n" << ptext;
    EXPECT_EQ(*pback, p) << ptext;
  }
}

TEST(RoundTrip, values_built_from_records_read_back_the_same) {
  Generator g(7);
  for (int round = 0; round < 500; ++round) {
    Instance i = g.instance();
    JsonValue v = i.to_json_value();
    // Through text and the value reader, members now in name order.
    auto parsed = parse_json_value(to_compact_text(v));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, v);
    auto back = Instance::from_value(*parsed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, i);
    // The indented text reads back to the same value as well.
    auto indented = parse_json_value(to_indented_text(v));
    ASSERT_TRUE(indented);
    EXPECT_EQ(*indented, v);

    Prefs p = g.prefs();
    auto pback = Prefs::from_value(p.to_json_value());
    ASSERT_TRUE(pback) << pback.error().message;
    EXPECT_EQ(*pback, p);
  }
}

}  // namespace
}  // namespace vorn::json::testing
