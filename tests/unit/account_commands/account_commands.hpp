#pragma once

// The device and account profile commands registered on the account commands'
// fixture, with the stand-in's answers scripted per method and path.

#include <string>
#include <string_view>

#include "account_command_fixture.hpp"
#include "json/text.hpp"
#include "lib/commands_account.hpp"

class AccountCommands : public AccountCommandFixture {
 protected:
  AccountCommands() { vorn::desktop::register_account_commands(bodies, services); }

  void answer(std::string_view method, std::string_view path, unsigned status, std::string body) {
    home.server.script(std::string(method), std::string(path),
                       {vorn::test::ScriptedReply::Kind::Answer, status, {}, std::move(body)});
  }
  void answer_in_turn(std::string_view method, std::string_view path, std::vector<vorn::test::ScriptedReply> replies) {
    home.server.script_sequence(std::string(method), std::string(path), std::move(replies));
  }
  static vorn::test::ScriptedReply reply(unsigned status, std::string body) {
    return {vorn::test::ScriptedReply::Kind::Answer, status, {}, std::move(body)};
  }

  // The command error object's text.
  static std::string error_json(std::string_view code, std::string_view message, unsigned status) {
    return R"({"code":)" + vorn::json::quote_text(code) + R"(,"details":null,"message":)" +
           vorn::json::quote_text(message) + R"(,"status":)" + std::to_string(status) + "}";
  }
  static std::string signed_out() { return error_json("unauthorized", "signed out", 401); }

  // How many "session:changed" were emitted.
  [[nodiscard]] std::size_t changes() const {
    std::size_t n = 0;
    for (const std::string& event : events()) n += event == "session:changed" ? 1 : 0;
    return n;
  }

  // Runs a no-op on the runtime's one thread and waits for it: every step the
  // runtime had queued before it has run.
  void settle() {
    std::promise<void> done;
    boost::asio::post(app.runtime(), [&] { done.set_value(); });
    done.get_future().wait();
  }

  // The test holds `operations` while the holder lives.
  [[nodiscard]] std::shared_ptr<void> take_operations() { return run(home.manager().operations().lock()); }
};
