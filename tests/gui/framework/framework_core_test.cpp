// The framework's parts that need no display: the single-use reply, shared
// objects, page listeners, event emission, command keys, quoting, and the ordered
// main-thread queue.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "framework/command_key.hpp"
#include "framework/core.hpp"
#include "framework/js_text.hpp"
#include "framework/listeners.hpp"
#include "framework/main_queue.hpp"
#include "framework/paths.hpp"
#include "framework/reply.hpp"
#include "framework/shared_objects.hpp"

namespace vorn::fw {
namespace {

// Checks framework parts one at a time, without opening a window. Answers collects what a Reply
// hands to its callback, so the Reply tests can count the answers as well as read them. The key,
// text and path tests run tables of input and expected output. The queue tests iterate GLib's
// default main context themselves, because posted work waits until that context runs.
struct Answers {
  std::vector<std::pair<bool, std::string>> got;  // (success, text)
  std::vector<Reply::Kind> kinds;
  // The callback keeps a pointer to this object, so an Answers must outlive its replies and stay
  // where it is. The tests declare it before the reply, so it is destroyed after it.
  Reply make() {
    return Reply([this](Reply::Kind kind, std::string text) {
      kinds.push_back(kind);
      got.emplace_back(kind != Reply::Kind::error, std::move(text));
    });
  }
};

// std::move is just a cast here; it is resolve that spends the answer. Later calls on the same
// object return false and don't reach the callback.
TEST(Reply, answers_exactly_once) {
  Answers answers;
  Reply reply = answers.make();
  EXPECT_TRUE(reply.pending());
  EXPECT_TRUE(std::move(reply).resolve("{\"a\":1}"));
  EXPECT_FALSE(reply.pending());
  EXPECT_FALSE(std::move(reply).reject("\"again\""));
  EXPECT_FALSE(std::move(reply).resolve("2"));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], (std::pair<bool, std::string>{true, "{\"a\":1}"}));
}

TEST(Reply, raw_bytes_are_one_answer_too) {
  Answers answers;
  Reply reply = answers.make();
  // The length is given because the first byte is zero and would otherwise end the string.
  EXPECT_TRUE(std::move(reply).resolve_bytes(std::string("\0\xff", 2)));
  EXPECT_FALSE(std::move(reply).resolve("null"));
  ASSERT_EQ(answers.kinds, std::vector<Reply::Kind>{Reply::Kind::bytes});
  EXPECT_EQ(answers.got[0].second, std::string("\0\xff", 2));
}

TEST(Reply, dropped_unanswered_rejects_once) {
  Answers answers;
  { Reply reply = answers.make(); }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].first);
  EXPECT_EQ(answers.got[0].second, Reply::kDroppedMessage);
}

TEST(Reply, moving_carries_the_single_answer) {
  Answers answers;
  Reply first = answers.make();
  Reply second = std::move(first);
  EXPECT_FALSE(first.pending());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_FALSE(std::move(first).resolve("1"));
  EXPECT_TRUE(std::move(second).reject("\"no\""));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0], (std::pair<bool, std::string>{false, "\"no\""}));
}

// Assignment has to reject the reply it overwrites, or the old caller would be left without an
// answer. The new reply must stay pending.
TEST(Reply, assigning_over_a_pending_reply_answers_the_old_one) {
  Answers old_answers, new_answers;
  Reply reply = old_answers.make();
  reply = new_answers.make();
  ASSERT_EQ(old_answers.got.size(), 1u);
  EXPECT_FALSE(old_answers.got[0].first);
  EXPECT_TRUE(new_answers.got.empty());
  EXPECT_TRUE(std::move(reply).resolve("null"));
  EXPECT_EQ(new_answers.got.size(), 1u);
}

TEST(SharedObjects, first_registration_wins) {
  struct Store { int id; };
  struct Other {};
  SharedObjects objects;
  EXPECT_EQ(objects.get<Store>(), nullptr);
  EXPECT_TRUE(objects.manage(std::make_shared<Store>(Store{1})));
  auto second = std::make_shared<Store>(Store{2});
  EXPECT_FALSE(objects.manage(second));
  EXPECT_EQ(objects.get<Store>()->id, 1);
  EXPECT_EQ(second.use_count(), 1);  // the refused object stays the caller's alone
  EXPECT_TRUE(objects.manage(std::make_shared<Other>()));
  EXPECT_NE(objects.get<Other>(), nullptr);
}

// No main loop runs here, so the payload must reach the listener without one. The single entry in
// heard also shows that the refused names delivered nothing to it.
TEST(Emit, refuses_an_invalid_event_name_and_reaches_the_listeners_of_a_valid_one) {
  AppHandle app(std::make_shared<detail::Core>());
  std::vector<std::string> heard;
  app.listen("daemon:status", [&](std::string_view payload) { heard.emplace_back(payload); });
  EXPECT_TRUE(app.emit("daemon:status", "{\"state\":\"starting\"}"));
  for (const char* name : {"", "daemon status", "daemon:status\n", "ünicode"}) {
    const auto refused = app.emit(name, "{}");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "invalid event name `" + std::string(name) + "`");
  }
  EXPECT_EQ(heard, std::vector<std::string>{"{\"state\":\"starting\"}"});
}

// Listener c carries a label and still matches by name, so the result is a and c in the order they
// were added. Removal needs the event and the id to agree.
TEST(ListenerTable, delivers_by_name_and_removes_only_the_matching_pair) {
  ListenerTable table;
  const auto a = table.add({"daemon:status", 7, std::nullopt});
  const auto b = table.add({"daemon:event", 8, std::nullopt});
  const auto c = table.add({"daemon:status", 9, std::string("main")});
  EXPECT_EQ(table.matching("daemon:status"), (std::vector<std::uint64_t>{a, c}));
  EXPECT_EQ(table.matching("session:changed"), std::vector<std::uint64_t>{});
  EXPECT_FALSE(table.remove("daemon:event", a));  // the id belongs to another event
  EXPECT_TRUE(table.remove("daemon:status", a));
  EXPECT_FALSE(table.remove("daemon:status", a));
  EXPECT_EQ(table.matching("daemon:status"), std::vector<std::uint64_t>{c});
  table.clear();
  const auto d = table.add({"daemon:event", 10, std::nullopt});
  EXPECT_GT(d, b);  // ids are not reused after a reload
}

// The prefix alone decides is_plugin_key, and its case matters. parse_plugin_key also needs the
// bar with text on both sides, so plugin:fs is a plugin key without parts.
TEST(CommandKey, splits_plugin_keys) {
  struct Case { std::string_view key; bool plugin; std::optional<std::pair<std::string_view, std::string_view>> parts; };
  const Case cases[] = {
      {"plugin:fs|read_text_file", true, std::pair{std::string_view("fs"), std::string_view("read_text_file")}},
      {"plugin:event|listen", true, std::pair{std::string_view("event"), std::string_view("listen")}},
      {"settings_get", false, std::nullopt},
      {"plugin:|x", true, std::nullopt},
      {"plugin:fs|", true, std::nullopt},
      {"plugin:fs", true, std::nullopt},
      {"Plugin:fs|x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plugin_key(c.key), c.plugin) << c.key;
    const auto parsed = parse_plugin_key(c.key);
    // Stopping on a mismatch protects the reads of c.parts below, which is unset in rows that must
    // not parse.
    ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.key;
    if (parsed) {
      EXPECT_EQ(parsed->plugin, c.parts->first);
      EXPECT_EQ(parsed->command, c.parts->second);
    }
  }
}

TEST(JsonQuote, escapes_what_json_and_scripts_need) {
  struct Case { std::string_view in; std::string_view out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string_view("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"</script>", "\"\\u003c/script>\""},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "\"x\\u2028y\\u2029z\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

// An invalid byte becomes U+FFFD, which is three bytes, and so does a zero byte: the 7 bytes of
// the nul row come out as 9. Literals are split where a following b or e would be read as part of
// the hex escape.
TEST(ValidUtf8, replaces_what_a_page_string_cannot_carry) {
  struct Case { std::string_view in; std::string_view out; };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"},
      {"\"a\xff" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {std::string_view("nul\0end", 7), "nul\xEF\xBF\xBD" "end"},  // a C string would end there
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(std::string(c.in)), c.out) << c.in;
}

// Four threads post 500 items each, and the 2000th to run quits the loop. Items run on the thread
// that runs the loop, so seen needs no lock. A lost item would show as a loop that doesn't end.
TEST(MainQueue, runs_work_from_many_threads_in_posting_order_per_thread) {
  MainQueue queue;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // t and i are captured by value because the posting loop moves on before the item runs.
        queue.post([&, t, i] {
          seen[t].push_back(i);
          if (++done == kThreads * kEach) g_main_loop_quit(loop);
        });
      }
    });
  }
  g_main_loop_run(loop);
  for (auto& thread : threads) thread.join();
  g_main_loop_unref(loop);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(MainQueue, drops_unrun_work_when_destroyed) {
  int ran = 0;
  {
    MainQueue queue;
    queue.post([&] { ++ran; });
  }
  // Runs what is still pending in the default context without blocking. Without this step, ran
  // would be zero even if the queue had left its work behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran, 0);
}

// A relative XDG value is passed over for HOME plus .config, but a relative HOME has no further
// fallback and gives the error. The identifier ../escape is refused even with a good base, since
// it would lead out of the config folder.
TEST(AppConfigDir, takes_the_first_absolute_base) {
  using Env = std::optional<std::string>;
  struct Case {
    Env xdg;
    Env home;
    std::string_view identifier;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "app.vorn.desktop", "/x/config/app.vorn.desktop"},
      {std::nullopt, "/home/u", "app.vorn.desktop", "/home/u/.config/app.vorn.desktop"},
      {"", "/home/u", "app.vorn.desktop", "/home/u/.config/app.vorn.desktop"},
      {"relative/config", "/home/u", "app.vorn.desktop", "/home/u/.config/app.vorn.desktop"},
      {std::nullopt, "relative", "app.vorn.desktop", std::nullopt},
      {std::nullopt, std::nullopt, "app.vorn.desktop", std::nullopt},
      {"/x", "/home/u", "", std::nullopt},
      {"/x", "/home/u", "../escape", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto dir = resolve_app_config_dir(c.xdg, c.home, c.identifier);
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << *c.expected;
      EXPECT_EQ(*dir, *c.expected);
    } else {
      ASSERT_FALSE(dir.has_value()) << c.identifier;
      EXPECT_EQ(dir.error(), kUnknownPath);
    }
  }
}

TEST(ResourceDir, is_the_folder_of_the_running_executable) {
  const auto dir = resource_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // The name is that of the test program's own executable, so renaming the program means changing
  // it here.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*dir) / "framework_core_tests"));
}

}  // namespace
}  // namespace vorn::fw
