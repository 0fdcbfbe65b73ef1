// The secret clipboard with the real GTK backend under the test run's X server. The
// program's main loop runs on the test's main thread, the clipboard work on the
// blocking pool as in the program, and a reader, another process on the display,
// asks the CLIPBOARD selection what other programs see.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "scoped_env.hpp"
#include "secret_clipboard/gtk_clipboard.hpp"
#include "secret_clipboard/secret_clipboard.hpp"
#include "temp_folder.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace vorn::desktop::secret_clipboard {
namespace {

using namespace std::chrono_literals;

// The allocations released so far (the main thread's and the pool's), with the
// time of their release.
struct Release {
  const unsigned char* data;
  std::chrono::steady_clock::time_point at;
};
std::mutex g_released_mutex;
std::vector<Release> g_released;
bool g_all_zeros = true;

void observe(const unsigned char* data, std::size_t capacity) {
  const auto now = std::chrono::steady_clock::now();
  const std::scoped_lock lock(g_released_mutex);
  g_released.push_back({data, now});
  g_all_zeros = g_all_zeros && std::all_of(data, data + capacity, [](unsigned char b) { return b == 0; });
}

std::optional<std::chrono::steady_clock::time_point> released_at(const unsigned char* data) {
  const std::scoped_lock lock(g_released_mutex);
  const auto found = std::find_if(g_released.begin(), g_released.end(), [&](const Release& r) { return r.data == data; });
  if (found == g_released.end()) return std::nullopt;
  return found->at;
}

bool released(const unsigned char* data) { return released_at(data).has_value(); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The reader program: one line asked, one line answered.
class Reader {
 public:
  Reader()
      : child_(VORN_CLIPBOARD_READER, {}, {}, std::string(VORN_ARTIFACT_DIR) + "/clipboard_reader.stderr",
               VORN_LSAN_SUPPRESSIONS, ChildProcess::StderrMode::truncate, true) {}

  bool ready() { return child_.started() && child_.wait_for("ready", 60s).has_value(); }

  // The answer to `command`, which starts with `prefix`. The limit is against hangs: a
  // sanitized reader and owner on a loaded machine can take well over ten seconds.
  std::string ask(const std::string& command, const std::string& prefix) {
    if (!child_.send(command)) return "(reader gone)";
    return child_.wait_for(prefix, 60s).value_or("(no answer)");
  }
  std::string text() { return ask("text", "text="); }

 private:
  ChildProcess child_;
};

class SecretClipboardGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    {
      const std::scoped_lock lock(g_released_mutex);
      g_released.clear();
      g_all_zeros = true;
    }
    set_release_observer(&observe);
    ASSERT_TRUE(reader.ready());
  }
  void TearDown() override { set_release_observer(nullptr); }

  // Runs `scenario` on the blocking pool while the program's main loop runs.
  void run(const std::function<void(fw::AppHandle, const std::shared_ptr<GtkClipboardBackend>&)>& scenario) {
    fw::AppConfig config;
    config.setup = [&](fw::AppHandle& app) -> Result<void, std::string> {
      boost::asio::post(app.blocking_pool(), [&scenario, app] {
        scenario(app, std::make_shared<GtkClipboardBackend>(app));
        app.exit(0);
      });
      return {};
    };
    auto built = fw::App::build(std::move(config));
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)->run(), 0);
  }

  // Our kept copy and the texts made for the test, wiped as they went.
  static bool all_released_as_zeros() {
    const std::scoped_lock lock(g_released_mutex);
    return g_all_zeros;
  }

  TempFolder home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (home.path() / "data").c_str()};
  ScopedEnv cache_env{"XDG_CACHE_HOME", (home.path() / "cache").c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
  Reader reader;
};

TEST_F(SecretClipboardGui, offers_the_text_marked_secret_and_the_clear_gives_up_the_selection) {
  run([&](fw::AppHandle, const std::shared_ptr<GtkClipboardBackend>& clipboard) {
    SecretText text("vk_test_secret");
    const unsigned char* kept = text.bytes().data();
    const auto number = secret_clipboard_write(*clipboard, std::move(text));
    ASSERT_TRUE(number.has_value()) << number.error().code;

    EXPECT_EQ(reader.text(), "text=vk_test_secret");
    const std::string targets = reader.ask("targets", "targets=");
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "x-kde-passwordManagerHint"}) {
      EXPECT_NE(targets.find(target), std::string::npos) << target << " in " << targets;
    }
    EXPECT_EQ(reader.ask("hint", "hint="), "hint=secret");
    EXPECT_FALSE(released(kept));  // still answering requests

    secret_clipboard_clear(*clipboard, *number);
    EXPECT_EQ(reader.ask("owner", "owner="), "owner=none");
    EXPECT_EQ(reader.text(), "text=");
    EXPECT_TRUE(released(kept));
  });
  EXPECT_TRUE(all_released_as_zeros());
}

TEST_F(SecretClipboardGui, a_copy_by_another_program_wipes_our_copy_and_survives_the_clear) {
  run([&](fw::AppHandle, const std::shared_ptr<GtkClipboardBackend>& clipboard) {
    SecretText text("vk_test_secret");
    const unsigned char* kept = text.bytes().data();
    const auto number = secret_clipboard_write(*clipboard, std::move(text));
    ASSERT_TRUE(number.has_value()) << number.error().code;
    ASSERT_EQ(reader.text(), "text=vk_test_secret");

    ASSERT_EQ(reader.ask("take the reader's own text", "taken"), "taken");
    EXPECT_TRUE(eventually([&] { return released(kept); }));  // the ownership lost
    EXPECT_NE(clipboard->sequence_number(), *number);

    secret_clipboard_clear(*clipboard, *number);
    EXPECT_EQ(reader.ask("owner", "owner="), "owner=some");
    EXPECT_EQ(reader.text(), "text=the reader's own text");
  });
  EXPECT_TRUE(all_released_as_zeros());
}

TEST_F(SecretClipboardGui, clear_later_empties_the_clipboard_once_the_delay_has_passed) {
  set_secret_clipboard_delay_for_tests(200ms);
  run([&](fw::AppHandle app, const std::shared_ptr<GtkClipboardBackend>& clipboard) {
    SecretText text("vk_test_secret");
    const unsigned char* kept = text.bytes().data();
    const auto number = secret_clipboard_write(*clipboard, std::move(text));
    ASSERT_TRUE(number.has_value()) << number.error().code;

    const auto called = std::chrono::steady_clock::now();
    secret_clipboard_clear_later(app, clipboard, *number);
    const std::string right_after = reader.text();
    // Only an answer that came within the delay says what the clipboard held then.
    if (std::chrono::steady_clock::now() - called < 200ms) {
      EXPECT_EQ(right_after, "text=vk_test_secret");
    }

    EXPECT_TRUE(eventually([&] { return reader.text() == "text="; }));
    EXPECT_EQ(reader.ask("owner", "owner="), "owner=none");
    const auto wiped = released_at(kept);
    ASSERT_TRUE(wiped.has_value());
    EXPECT_GE(*wiped - called, 200ms);  // never before the delay
  });
  set_secret_clipboard_delay_for_tests(60s);
  EXPECT_TRUE(all_released_as_zeros());
}

}  // namespace
}  // namespace vorn::desktop::secret_clipboard
