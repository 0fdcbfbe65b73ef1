// The secret clipboard's steps against a recording backend: the open retry and its
// pauses, what a failure leaves closed, the sequence number checks of the clear,
// and the wiping of the text and of the copy the backend was given.

#include "secret_clipboard/secret_clipboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vorn::desktop::secret_clipboard {
namespace {

using std::chrono::milliseconds;

struct Released {
  // Kept as an address to compare with; the memory behind it is gone by the time a test looks,
  // which is why zeros is worked out at the release.
  const unsigned char* data;
  bool zeros;
};

std::vector<Released>& released() {
  // The observer is a plain function pointer with no room for context, so its records go to one
  // list shared by the tests, which has to be cleared before each use.
  static std::vector<Released> storage;
  return storage;
}

void observe(const unsigned char* data, std::size_t capacity) {
  // The whole capacity is looked at, not just the length of the text, so bytes left behind its end
  // count as well.
  released().push_back({data, std::all_of(data, data + capacity, [](unsigned char b) { return b == 0; })});
}

// Whether the allocation at `data` was released, and with zeros only.
bool released_as_zeros(const unsigned char* data) {
  return std::any_of(released().begin(), released().end(), [&](const Released& r) { return r.data == data && r.zeros; });
}

// Records every step and every attempt; each step fails when told to.
class RecordingClipboard final : public ClipboardBackend {
 public:
  int failing_opens = 0;  // opens that fail before one succeeds; -1: all of them
  bool empty_fails = false;
  bool marks_fail = false;
  bool text_fails = false;
  bool copy_on_open = false;  // another program copies while we open
  std::uint32_t sequence = 41;

  std::vector<std::string> calls;
  std::optional<std::string> text_set;
  const unsigned char* text_storage = nullptr;  // the allocation the text came in

  bool open() override {
    calls.emplace_back("open");
    // Raised on failing attempts too, before the result is decided, so a caller comparing the
    // number after the open sees a change.
    if (copy_on_open) ++sequence;
    // A negative count is not decreased, so the open goes on failing however often it is tried.
    if (failing_opens < 0) return false;
    if (failing_opens > 0) {
      --failing_opens;
      return false;
    }
    return true;
  }
  bool empty() override {
    calls.emplace_back("empty");
    return !empty_fails;
  }
  bool set_privacy_marks() override {
    calls.emplace_back("marks");
    return !marks_fail;
  }
  bool set_text(SecretText text) override {
    calls.emplace_back("text");
    // Both notes are taken before the failure and before the move, so a failing call leaves them
    // too and the address is that of the allocation handed in.
    text_set = std::string(text.view());
    text_storage = text.bytes().data();
    // On failure the text is released as the parameter goes; on success kept_ holds it until the
    // clipboard itself is destroyed.
    if (text_fails) return false;
    kept_ = std::move(text);
    ++sequence;
    return true;
  }
  void close() override { calls.emplace_back("close"); }
  std::uint32_t sequence_number() override { return sequence; }

 private:
  SecretText kept_;
};

std::vector<std::string> opens_then(int opens, std::vector<std::string> rest) {
  // For example, opens_then(7, written) gives seven opens followed by empty, marks, text and
  // close.
  std::vector<std::string> calls(static_cast<std::size_t>(opens), "open");
  calls.insert(calls.end(), rest.begin(), rest.end());
  return calls;
}

class SecretClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    released().clear();
    set_release_observer(&observe);
  }
  void TearDown() override { set_release_observer(nullptr); }

  Sleep recording_sleep() {
    // Notes the pause and returns at once, so twenty failed opens cost no waiting.
    return [this](milliseconds pause) { sleeps.push_back(pause); };
  }
  std::vector<milliseconds> sleeps;
};

TEST_F(SecretClipboard, write_retries_the_open_closes_after_failures_and_wipes_the_text) {
  struct Case {
    const char* name;
    std::string text;
    int failing_opens;
    bool empty_fails, marks_fail, text_fails;
    bool succeeds;
    std::vector<std::string> calls;
    // Pauses of 15 ms, one after each failed open, the last included: 6 failures give 7 opens and
    // 6 pauses, 20 failures give 20 opens and 20 pauses.
    std::size_t sleeps;
  };
  const std::vector<std::string> written = {"empty", "marks", "text", "close"};
  const std::vector<Case> cases = {
      {"open failing for the first 6 attempts", "vk_test_secret", 6, false, false, false, true, opens_then(7, written), 6},
      {"open always failing", "vk_test_secret", -1, false, false, false, false, opens_then(20, {}), 20},
      {"emptying failing", "vk_test_secret", 0, true, false, false, false, opens_then(1, {"empty", "close"}), 0},
      {"marking failing", "vk_test_secret", 0, false, true, false, false, opens_then(1, {"empty", "marks", "close"}), 0},
      {"setting the text failing", "vk_test_secret", 0, false, false, true, false, opens_then(1, written), 0},
      {"an empty text", "", 0, false, false, false, true, opens_then(1, written), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The allocator may hand out an address again, so records of an earlier case must not answer
    // for this one.
    released().clear();
    sleeps.clear();
    SecretText text(c.text);
    const unsigned char* caller_storage = text.bytes().data();
    const unsigned char* given_storage = nullptr;
    {
      // The inner block destroys the backend, and with it the copy it kept, before the releases
      // are checked.
      RecordingClipboard clipboard;
      clipboard.failing_opens = c.failing_opens;
      clipboard.empty_fails = c.empty_fails;
      clipboard.marks_fail = c.marks_fail;
      clipboard.text_fails = c.text_fails;

      const auto number = secret_clipboard_write(clipboard, std::move(text), recording_sleep());

      EXPECT_EQ(clipboard.calls, c.calls);
      EXPECT_EQ(sleeps, std::vector<milliseconds>(c.sleeps, milliseconds(15)));
      if (c.succeeds) {
        ASSERT_TRUE(number.has_value());
        EXPECT_EQ(*number, 42u);  // read after the write raised it
        EXPECT_EQ(clipboard.text_set, c.text);
      } else {
        ASSERT_FALSE(number.has_value());
        EXPECT_EQ(number.error().code, "automation.clipboard");
      }
      given_storage = clipboard.text_storage;
    }
    // An empty text never had storage; every other one went, wiped.
    for (const unsigned char* storage : {caller_storage, given_storage}) {
      if (storage != nullptr) {
        EXPECT_TRUE(released_as_zeros(storage));
      }
    }
    EXPECT_EQ(caller_storage == nullptr, c.text.empty());
  }
}

TEST_F(SecretClipboard, clear_empties_only_the_clipboard_it_wrote) {
  struct Case {
    const char* name;
    std::uint32_t number;
    bool copy_on_open;
    int failing_opens;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"the number already different", 40, false, 0, {}},
      {"the number changing between the check and the open", 41, true, 0, {"open", "close"}},
      {"the number equal", 41, false, 0, {"open", "empty", "close"}},
      {"the open failing", 41, false, -1, opens_then(20, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sequence starts at 41, so number 40 is stale before any open. With copy_on_open the
    // number 41 matches at first, but the open raises the sequence to 42, and the clipboard is
    // closed with the newer contents left alone.
    RecordingClipboard clipboard;
    clipboard.copy_on_open = c.copy_on_open;
    clipboard.failing_opens = c.failing_opens;
    secret_clipboard_clear(clipboard, c.number, recording_sleep());
    EXPECT_EQ(clipboard.calls, c.calls);
  }
}

}  // namespace
}  // namespace vorn::desktop::secret_clipboard
