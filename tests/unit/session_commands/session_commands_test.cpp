// session_state, session_refresh and session_handover through the real dispatcher,
// each row naming the requests each side recorded and the events the application
// emitted, in order with the answers.

#include <string>
#include <vector>

#include "account_command_fixture.hpp"

namespace {

using namespace vorn::desktop;

class SessionCommands : public AccountCommandFixture {};

TEST_F(SessionCommands, session_state_answers_the_snapshot_text_and_asks_nobody) {
  start_daemon(licence());
  sign_out_session();
  const std::size_t served_before = daemon_trail().size();
  const CommandAnswer answer = invoke("session_state");
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.json, snapshot_text());
  EXPECT_NE(answer.json.find(R"("state":"signed_out")"), std::string::npos) << answer;
  EXPECT_TRUE(home.server.requests().empty());
  EXPECT_EQ(daemon_trail().size(), served_before);
  EXPECT_TRUE(events().empty());
}

}  // namespace
