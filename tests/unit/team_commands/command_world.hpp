/*
 * Sends commands by name with JSON arguments through a dispatcher and returns the reply as a
 * success flag and its JSON text. `start` gives a future, so a test can act while the command is
 * under way, and `invoke` waits for it. Commands belong in `bodies` before the first call, because
 * the dispatcher is built from it then.
 */
#pragma once

// The session task's world (task_fixture.hpp) with the real Dispatcher over the
// registered bodies, answering as the page receives it.

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "lib/commands_shell.hpp"
#include "lib/dispatch.hpp"
#include "task_fixture.hpp"

struct CommandAnswer {
  bool ok = false;
  std::string json;

  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const CommandAnswer& answer) {
  return out << (answer.ok ? "ok " : "error ") << answer.json;
}

class AccountCommandFixture : public TaskFixture {
 protected:
  AccountCommandFixture() { services->app = app; }

  CommandAnswer invoke(std::string_view command, std::string args = "{}") {
    return start(command, std::move(args)).get();
  }
  std::future<CommandAnswer> start(std::string_view command, std::string args = "{}") {
    // Shared with the reply callback, which can run after this returns. A second reply would make
    // `set_value` throw.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    vorn::fw::Invocation invocation;
    invocation.command = std::string(command);
    invocation.args_json = std::move(args);
    invocation.window_label = "main";
    invocation.reply = vorn::fw::Reply([promise](vorn::fw::Reply::Kind kind, std::string json) {
      promise->set_value({kind == vorn::fw::Reply::Kind::success, std::move(json)});
    });
    EXPECT_TRUE(dispatcher().dispatch_command(invocation)) << command;
    return answer;
  }
  // The lock lasts until the returned pointer is released.
  [[nodiscard]] std::shared_ptr<void> take_cycle_lock() { return run(home.manager().cycle_lock().lock()); }
  [[nodiscard]] bool cycle_lock_held() { return home.manager().cycle_lock().held(); }

  vorn::desktop::CommandBodies bodies;
  std::shared_ptr<vorn::desktop::ShellServices> services = std::make_shared<vorn::desktop::ShellServices>();

 private:
  vorn::desktop::Dispatcher& dispatcher() {
    // Built on first use, after a derived constructor has registered its commands.
    if (!dispatcher_) dispatcher_.emplace(bodies, app.runtime().get_executor(), nullptr);
    return *dispatcher_;
  }
  std::optional<vorn::desktop::Dispatcher> dispatcher_;
};
