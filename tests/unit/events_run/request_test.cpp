// The web socket request of a framed run and the reply's subprotocol rule.

#include <gtest/gtest.h>

#include <string>

#include "events/connection.hpp"

namespace {

using namespace vorn::desktop::events;
using vorn::SecretBytes;

constexpr const char* kG = "9f0c1d2e-3b4a-4c5d-8e6f-708192a3b4c5";

// Each origin form is checked for the parts it affects: plain, with a trailing slash and a resume
// point, and with an IPv6 host.
TEST(EventSocketRequest, names_the_daemons_host_port_and_path_with_the_bearer_and_subprotocol) {
  const SecretBytes token(std::string_view("t0ken"));
  const auto plain = build_event_socket_request("http://127.0.0.1:27100", token, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 27100);
  EXPECT_EQ(plain->host_header, "127.0.0.1:27100");
  EXPECT_EQ(plain->target, "/v1/events");
  EXPECT_EQ(plain->authorization.view(), "Bearer t0ken");
  EXPECT_EQ(plain->protocol, "vorn-events.v1");

  // The slash that ends the origin is not doubled in the target. The resume point is written as
  // generation, colon and sequence, with the colon percent-encoded as %3A.
  const auto resumed = build_event_socket_request("http://127.0.0.1:27100/", token, ResumePoint{kG, 42});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->target, std::string("/v1/events?after=") + kG + "%3A42");

  // The brackets are left out of the host but kept in the header, where they part the address from
  // the port.
  const auto v6 = build_event_socket_request("http://[::1]:9", token, std::nullopt);
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]:9");
}

TEST(EventSocketRequest, refuses_what_the_daemon_rules_or_the_token_refuse) {
  // A line feed would end the header line early, so the token is refused before any request is
  // built.
  const auto control = build_event_socket_request("http://127.0.0.1:1", SecretBytes(std::string_view("a\nb")),
                                                  std::nullopt);
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), "invalid token bytes");
  const auto tab = build_event_socket_request("http://127.0.0.1:1", SecretBytes(std::string_view("a\tb")),
                                              std::nullopt);
  EXPECT_TRUE(tab) << "a tab may stand in a header";
  // The error must equal the one from check_daemon_origin, so its wording is not pinned here.
  const auto remote = build_event_socket_request("http://example.com:1", SecretBytes(std::string_view("t")),
                                                 std::nullopt);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), vorn::desktop::api::check_daemon_origin("http://example.com:1", "/v1/events", std::nullopt)
                                .error());
}

// Blanks around the first value are dropped before the comparison. The value "vorn-events.v10"
// shows that a matching prefix is not enough.
TEST(SocketProtocol, only_the_first_value_counts_and_it_must_match_exactly) {
  EXPECT_TRUE(accepts_socket_protocol("vorn-events.v1"));
  EXPECT_TRUE(accepts_socket_protocol("vorn-events.v1, x"));
  EXPECT_TRUE(accepts_socket_protocol("vorn-events.v1 ,x"));
  EXPECT_FALSE(accepts_socket_protocol("x, vorn-events.v1"));
  EXPECT_FALSE(accepts_socket_protocol("Vorn-events.v1"));
  EXPECT_FALSE(accepts_socket_protocol("vorn-events.v10"));
  EXPECT_FALSE(accepts_socket_protocol(""));
}

}  // namespace
