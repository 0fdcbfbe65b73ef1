// A body already written as JSON in a secret buffer, sent by daemon_call to the
// daemon test program run as the Supervisor's tracked child: the bytes the daemon
// recorded, the one Content-Type and the Content-Length, and the body and the
// prepared request wiped at their release, also when the call ends before sending.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "api/api_client.hpp"
#include "recorded_requests.hpp"
#include "run_task.hpp"
#include "secret_releases.hpp"
#include "start_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPath = "/v1/licence/session";
constexpr std::string_view kBody =
    R"({"device_keys":{"kx_priv":"a3gtcHJpdmF0ZS1rZXktYnl0ZXMtMDEyMzQ1Njc4OTA=","sign_priv":"c2lnbi1zZWVkLWJ5dGVzLTAxMjM0NTY3ODkwMTIzNDU="},"refresh":"r"})";

class SecretBody : public StartFixture {
 protected:
  SecretBody() {
    write_text(data_home / "vornd.token", std::string(kToken));
    ::chmod((data_home / "vornd.token").c_str(), 0600);
    scenario(R"(,"routes":[{"method":"POST","path":")" + std::string(kPath) + R"(","status":204}])");
    EXPECT_EQ(start().state, daemon::DaemonState::running);
  }

  // The request as daemon_call takes it, the body's storage noted.
  api::ApiRequest request(std::string path) {
    vorn::SecretBytes body(kBody);
    body_storage = body.data();
    return {"POST", std::move(path), {}, {}, api::RequestBody(std::move(body))};
  }

  vorn::Result<daemon::DaemonResponse, std::string> call(const daemon::DaemonConnection& connection,
                                                         api::ApiRequest request) {
    return vorn::test::run_task(api::daemon_call(client, *supervisor, connection, std::move(request)));
  }

  // The whole request as it goes to the daemon over `connection`.
  static std::string request_bytes(const daemon::DaemonConnection& connection) {
    const std::string host = connection.base_url.substr(std::string_view("http://").size());
    return "POST " + std::string(kPath) + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
           std::string(connection.token.view()) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
  }

  api::ApiClient client;
  vorn::test::ReleaseLog releases;
  vorn::test::ReleasedTexts wiped;
  const unsigned char* body_storage = nullptr;
};

TEST_F(SecretBody, reaches_the_daemon_byte_for_byte_with_one_content_type_and_its_length_then_is_wiped) {
  auto connection = supervisor->connection_snapshot();
  ASSERT_TRUE(connection);
  const std::string sent = request_bytes(*connection);
  const auto reply = call(*connection, request(std::string(kPath)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 204U);

  const auto calls = recorded_calls(record_file, kPath);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].body, kBody);
  EXPECT_EQ(calls[0].headers.count("Content-Type"), 1U);
  EXPECT_EQ(calls[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(calls[0].headers.count("Content-Length"), 1U);
  EXPECT_EQ(calls[0].headers.find("Content-Length")->second, std::to_string(kBody.size()));

  EXPECT_TRUE(vorn::test::ReleaseLog::wiped(body_storage)) << "the body's own buffer";
  EXPECT_TRUE(vorn::test::ReleasedTexts::wiped(sent)) << "the prepared request's bytes";
}

TEST_F(SecretBody, a_call_that_ends_before_sending_still_wipes_the_body_and_the_prepared_bytes) {
  auto connection = supervisor->connection_snapshot();
  ASSERT_TRUE(connection);
  struct Case {
    const char* name;
    std::string path;
    bool other_connection;  // the supervisor's connection differs from the caller's
    bool prepared;          // the request's bytes were built
  };
  const Case cases[] = {
      {"a path the client refuses", "/v2/licence/session", false, false},
      {"a connection that is no longer the supervisor's", std::string(kPath), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon::DaemonConnection caller = *connection;
    if (c.other_connection) caller.token = vorn::SecretBytes(std::string_view("another-token"));
    const std::string built = request_bytes(caller);
    const auto reply = call(caller, request(c.path));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(vorn::test::ReleaseLog::wiped(body_storage));
    EXPECT_EQ(vorn::test::ReleasedTexts::wiped(built), c.prepared);
  }
  EXPECT_TRUE(recorded_calls(record_file, kPath).empty());
}

}  // namespace
