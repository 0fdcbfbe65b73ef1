// The sync reset's readers: the reset intent in both forms with its refusals (the
// identifiers wiped when refused), and the committed reset status checked field by
// field against the intent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "native_sync/sync_reset.hpp"

namespace vorn::desktop::native_sync::test {
namespace {

constexpr std::string_view kW = "0f8e3c2a-1b4d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kR = "5a4b3c2d-1e0f-4a9b-b8c7-d6e5f4a3b2c1";
constexpr std::string_view kOtherReset = "6b5c4d3e-2f10-4b0c-89d8-e7f6a5b4c3d2";

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The generation is spliced in as raw JSON text, without quotes, so a case can pass a token such
// as -1 or 1.5 that no unsigned integer variable could hold.
std::string intent_object(std::string_view generation) {
  return R"({"expected_workspace_id":)" + quoted(kW) + R"(,"reset_id":)" + quoted(kR) +
         R"(,"sync_generation":)" + std::string(generation) + "}";
}

// What the release observer has seen since the last reset. The flag starts true and is only ever
// lowered by the observer, so one unwiped buffer stays visible however many clean ones follow. A
// largest of 0 means that no buffer with any capacity was seen.
struct Released {
  std::size_t largest = 0;
  bool all_zeros = true;
};
// Guards g_released, which the observer writes and the tests reset and read.
std::mutex g_mutex;
Released g_released;

// Takes g_mutex itself. The mutex is not recursive, so a test must not hold it while running code
// that may release a buffer.
void observe(const unsigned char* data, std::size_t capacity) {
  const std::scoped_lock lock(g_mutex);
  g_released.largest = std::max(g_released.largest, capacity);
  // The scan covers the whole capacity, not just the part in use, so remains of a longer earlier
  // value beyond the current end would also count as unwiped.
  if (!std::all_of(data, data + capacity, [](unsigned char c) { return c == 0; })) g_released.all_zeros = false;
}

TEST(ReadResetIntent, reads_both_forms_in_any_key_order) {
  // The generations include 0, 2^53 and the largest 64-bit value, 2^64 - 1. A double cannot hold
  // that last one exactly, so it comes back right only if the number is read as an integer. The
  // same row has white space around the document, which must be accepted.
  const std::vector<std::pair<std::string, std::uint64_t>> read = {
      {intent_object("1"), 1},
      {R"({"sync_generation":7,"reset_id":)" + quoted(kR) + R"(,"expected_workspace_id":)" + quoted(kW) + "}", 7},
      {"[" + quoted(kW) + "," + quoted(kR) + ",2]", 2},
      {intent_object("0"), 0},
      {intent_object("9007199254740992"), 9007199254740992ULL},
      {" " + intent_object("18446744073709551615") + "\n", 18446744073709551615ULL},
  };
  for (const auto& [text, generation] : read) {
    const auto intent = read_reset_intent(text);
    ASSERT_TRUE(intent) << text << ": " << intent.error().message;
    EXPECT_EQ(intent->expected_workspace_id.view(), kW) << text;
    EXPECT_EQ(intent->reset_id.view(), kR) << text;
    EXPECT_EQ(intent->sync_generation, generation) << text;
  }
}

TEST(ReadResetIntent, refuses_every_other_shape_and_wipes_what_it_read) {
  const std::string w = quoted(kW);
  const std::string r = quoted(kR);
  // The workspace identifier again, in capitals: the same value as a UUID, yet refused because
  // only the lower-case spelling is read.
  const std::string upper = quoted("0F8E3C2A-1B4D-4E6F-8A9B-0C1D2E3F4A5B");
  // Differs from kW in one digit, the 4 that opens the third group, which becomes 1. That digit is
  // the UUID version, so the text is well formed and is refused for its version alone.
  const std::string version1 = quoted("0f8e3c2a-1b4d-1e6f-8a9b-0c1d2e3f4a5b");
  // In order: an unknown key, a repeated key, a missing key, an array one element short and one
  // too long, two values that are neither object nor array, the two bad identifiers, then the
  // generations. 18446744073709551616 is 2^64, one more than fits, and must be refused instead of
  // wrapping to 0. The last case has text after a complete document.
  const std::vector<std::string> refused = {
      R"({"expected_workspace_id":)" + w + R"(,"reset_id":)" + r + R"(,"sync_generation":1,"extra":1})",
      R"({"expected_workspace_id":)" + w + R"(,"reset_id":)" + r + R"(,"reset_id":)" + r + R"(,"sync_generation":1})",
      R"({"expected_workspace_id":)" + w + R"(,"reset_id":)" + r + "}",
      "[" + w + "," + r + "]",
      "[" + w + "," + r + ",1,1]",
      "null",
      quoted(kW),
      R"({"expected_workspace_id":)" + upper + R"(,"reset_id":)" + r + R"(,"sync_generation":1})",
      R"({"expected_workspace_id":)" + w + R"(,"reset_id":)" + version1 + R"(,"sync_generation":1})",
      intent_object("-1"),
      intent_object("1.5"),
      intent_object("18446744073709551616"),
      intent_object("1") + " x",
  };
  for (const auto& text : refused) {
    {
      // The inner block gives the lock back before the read, because the observer locks the same
      // mutex whenever a buffer is released.
      const std::scoped_lock lock(g_mutex);
      g_released = {};
    }
    // Installed only around the read, so releases made elsewhere in the test are not recorded.
    set_release_observer(&observe);
    const auto intent = read_reset_intent(text);
    set_release_observer(nullptr);
    EXPECT_FALSE(intent) << text;
    const std::scoped_lock lock(g_mutex);
    // This also holds when nothing was released, as may happen for a text refused early, so it
    // shows only that no unwiped buffer was seen. The block after the loop supplies the proof that
    // identifier buffers were really observed.
    EXPECT_TRUE(g_released.all_zeros) << text;
  }
  // A refusal after both identifiers were read released their buffers wiped.
  {
    const std::scoped_lock lock(g_mutex);
    g_released = {};
  }
  set_release_observer(&observe);
  // The array form fixes the order: both identifiers come before the bad generation. The temporary
  // result is gone by the end of this statement, while the observer is still installed.
  EXPECT_FALSE(read_reset_intent("[" + w + "," + r + ",-1]"));
  set_release_observer(nullptr);
  const std::scoped_lock lock(g_mutex);
  // At least 36 bytes, the length of one identifier, so a buffer able to hold one did pass through
  // the observer and the zero check below is not empty.
  EXPECT_GE(g_released.largest, kW.size());
  EXPECT_TRUE(g_released.all_zeros);
}

// One committed reset of W from generation 0 to 1; each case replaces one piece.
struct Receipt {
  // The fields hold raw JSON text, quotes included for strings, so a case can swap in a value of
  // another type or a malformed number.
  std::string reset_id = quoted(kR);
  std::string workspace_id = quoted(kW);
  std::string expected_generation = "0";
  std::string current_generation = "1";
  std::string status = R"("committed")";
  std::string waiting_leases = "0";
  std::string restore_override_view = "null";
  std::string restore_warning = "null";
  std::string receipt_reset_id = quoted(kR);
  std::string previous_generation = "0";
  std::string sync_generation = "1";
  std::string key_state = R"("uninitialized")";
  std::string restore_override = "null";
  // This and the next field are pasted in just before a closing brace, of the inner receipt and of
  // the outer object respectively, so a value must begin with its own comma.
  std::string receipt_extra;
  std::string extra;

  // Values written out here and not taken from a field are the same in each case. Among them is
  // next_key_version 5, the number the validator is expected to return.
  [[nodiscard]] std::string text() const {
    return R"({"reset_id":)" + reset_id + R"(,"workspace_id":)" + workspace_id + R"(,"expected_generation":)" +
           expected_generation + R"(,"current_generation":)" + current_generation + R"(,"status":)" + status +
           R"(,"expires_at":"2026-12-19T16:00:00.000Z","waiting_leases":)" + waiting_leases +
           R"(,"waiting_promotions":0,"restore_override_view":)" + restore_override_view +
           R"(,"restore_warning":)" + restore_warning + R"(,"receipt":{"reset_id":)" + receipt_reset_id +
           R"(,"workspace_id":)" + quoted(kW) + R"(,"previous_generation":)" + previous_generation +
           R"(,"sync_generation":)" + sync_generation +
           R"(,"committed_at":"2026-12-19T15:00:00.000Z","next_key_version":5,"next_recovery_generation":2,"key_state":)" +
           key_state + R"(,"cleanup":"queued","restore_override":)" + restore_override + receipt_extra + "}" + extra +
           "}";
  }
};

// Each call starts from a fresh default receipt, so a case differs from the accepted body only by
// what its edit changes.
template <class Edit>
std::string receipt_with(Edit edit) {
  Receipt receipt;
  edit(receipt);
  return receipt.text();
}

constexpr std::string_view kWarning =
    R"({"unreconciled_promotions":2,"warning":"previously_authorized_restore_may_finish","reconcile_before_use":true})";
// The hash is put inside quotes here, while the abandoned count goes in as a bare token so that a
// case can pass -1.
std::string override_record(std::string_view sha, std::string_view abandoned) {
  return R"({"view_id":)" + quoted(kOtherReset) + R"(,"snapshot_sha256":")" + std::string(sha) +
         R"(","abandoned_promotions":)" + std::string(abandoned) +
         R"(,"warning":"previously_authorized_restore_may_finish","reconcile_before_use":true})";
}
const std::string kSha(64, 'a');

TEST(ValidateResetReceipt, accepts_the_committed_reset_of_the_intent) {
  // Generation 1 matches the default receipt, which goes from 0 to 1. Without that match the
  // bodies below would be refused for the generation instead of being accepted.
  const auto intent = read_reset_intent(intent_object("1"));
  ASSERT_TRUE(intent);
  const std::vector<std::string> accepted = {
      Receipt{}.text(),
      receipt_with([](Receipt& r) { r.restore_warning = kWarning; }),
      receipt_with([](Receipt& r) { r.restore_override = override_record(kSha, "0"); }),
      " " + Receipt{}.text() + "\r\n",
  };
  for (const auto& body : accepted) {
    const auto version = validate_reset_receipt(body, *intent);
    ASSERT_TRUE(version) << body;
    EXPECT_EQ(*version, 5U) << body;
  }
}

TEST(ValidateResetReceipt, refuses_any_field_that_differs) {
  const auto intent = read_reset_intent(intent_object("1"));
  ASSERT_TRUE(intent);
  std::string missing = Receipt{}.text();
  // The trailing comma is cut along with the field, so the rest is still valid JSON and the
  // refusal is due to the absent key. If text() ever stops writing this field, find returns npos
  // and replace throws instead of leaving the body unchanged.
  missing.replace(missing.find(R"("waiting_promotions":0,)"), std::string_view(R"("waiting_promotions":0,)").size(), "");
  // The second status equals the first, so only the repetition can be the cause of the refusal.
  std::string repeated = receipt_with([](Receipt& r) { r.extra = R"(,"status":"committed")"; });
  // Apart from the last two, which break the JSON itself, each body is valid JSON with one thing
  // wrong. That includes near misses: a hash in capitals, a warning that counts 0 promotions, and
  // 1.0 where the integer 1 is required.
  const std::vector<std::string> refused = {
      receipt_with([](Receipt& r) { r.extra = R"(,"note":null)"; }),
      missing,
      repeated,
      receipt_with([](Receipt& r) { r.receipt_extra = R"(,"note":null)"; }),
      receipt_with([](Receipt& r) { r.status = R"("pending")"; }),
      receipt_with([](Receipt& r) { r.waiting_leases = "1"; }),
      receipt_with([](Receipt& r) { r.restore_override_view = "{}"; }),
      receipt_with([](Receipt& r) { r.key_state = R"("ready")"; }),
      receipt_with([](Receipt& r) {
        r.restore_warning =
            R"({"unreconciled_promotions":0,"warning":"previously_authorized_restore_may_finish","reconcile_before_use":true})";
      }),
      receipt_with([](Receipt& r) {
        r.restore_warning =
            R"({"unreconciled_promotions":2,"warning":"previously_authorized_restore_may_finish","reconcile_before_use":false})";
      }),
      receipt_with([](Receipt& r) { r.restore_override = override_record(std::string(64, 'A'), "0"); }),
      receipt_with([](Receipt& r) { r.restore_override = override_record(kSha, "-1"); }),
      receipt_with([](Receipt& r) { r.expected_generation = "1"; }),
      receipt_with([](Receipt& r) { r.reset_id = quoted(kOtherReset); }),
      receipt_with([](Receipt& r) { r.receipt_reset_id = quoted(kOtherReset); }),
      receipt_with([](Receipt& r) { r.current_generation = "2"; }),
      receipt_with([](Receipt& r) { r.sync_generation = "2"; }),
      receipt_with([](Receipt& r) { r.current_generation = "1.0"; }),
      Receipt{}.text() + " x",
      "{",
  };
  for (const auto& body : refused) EXPECT_FALSE(validate_reset_receipt(body, *intent)) << body;

  // The intent's own generation must be the one committed.
  const auto later = read_reset_intent(intent_object("2"));
  // The receipt is the one accepted above for generation 1, so here only the intent differs.
  ASSERT_TRUE(later);
  EXPECT_FALSE(validate_reset_receipt(Receipt{}.text(), *later));
}

}  // namespace
}  // namespace vorn::desktop::native_sync::test
