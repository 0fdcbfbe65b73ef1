#pragma once

// The hand-over on the test environment: the fixture machine's identity loaded and
// registered with the account-service stand-in, auth-install.bin with the fixture
// session's fence, the session clock an hour before the session token's expiry, the
// session manager's file operations able to fail the write of session.bin, the
// daemon holding this device's signing key with the key-replacement capability, and
// operation 12 answering that the daemon serves the session's account. The stand-in
// grants the daemon's grant for whatever operation id the request names.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../session/store_ops.hpp"
#include "cloud/session_file.hpp"
#include "fenced_home.hpp"
#include "session/handover_state.hpp"
#include "session_fixture.hpp"
#include "signin/handover.hpp"

namespace vorn::desktop::signin::test {

namespace fixture = desktop::test;

inline constexpr std::string_view kOpId = "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f";
inline constexpr std::string_view kGrantPath = "/v1/auth/native/daemon-grant";
// Another device's signing key (RFC 8032 test 1's public key).
inline constexpr std::string_view kOtherSignPub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The op_id a grant request's body names.
inline std::string op_id_of(const std::string& body) {
  constexpr std::string_view kKey = R"("op_id":")";
  const std::size_t at = body.find(kKey);
  return at == std::string::npos ? "" : body.substr(at + kKey.size(), 36);
}

class HandoverHome : public FencedHome<session::test::CountingOps> {
 protected:
  HandoverHome() {
    env->markers = native_transport::DaemonSessionMarkers{std::nullopt, sign_pub, true};
    answer(R"({"state":"active","account_id":")" + std::string(fixture::kSessionAccountId) + "\"}");
    grant_for_any_op_id("daemon-access-token");
    attempt = signin->next_attempt();
  }
  // The daemon's grant of the session's account for this device.
  [[nodiscard]] cloud::NativeGrant daemon_grant(std::string_view access) const {
    cloud::NativeGrant grant = fixture::native_session({device_id, sign_pub}).native->grant;
    grant.grant_id = SecretText(fixture::kSessionDaemonGrantId);
    grant.audience = cloud::NativeAudience::Daemon;
    grant.access = SecretText(access);
    return grant;
  }
  void grant_for_any_op_id(std::string_view access) {
    SecretBytes text;
    daemon_grant(access).serialize(text);
    const std::string grant_json(text.view());
    vorn::test::ScriptedReply reply;
    reply.body_of_request = [grant_json](const std::string& body) {
      return R"({"op_id":")" + op_id_of(body) + R"(","grant":)" + grant_json + "}";
    };
    server.script("POST", std::string(kGrantPath), std::move(reply));
  }
  void answer(std::string_view reply) {
    const std::scoped_lock lock(env->mutex);
    env->native_reply = SecretBytes(reply);
  }

  // The fixture session in memory and in session.bin, with a pending record of
  // kOpId (holding `stored` as its grant) unless `pending` is false.
  void hold_session(bool pending, std::optional<cloud::NativeGrant> stored = std::nullopt) {
    cloud::SessionFile file = fixture::native_session({device_id, sign_pub});
    if (pending) file.handover = cloud::Handover{SecretText(kOpId), std::move(stored)};
    ASSERT_TRUE(manager->persist_session(folder, file));
    manager->lock_state()->session = std::move(file);
  }

  // The hand-over on the runtime, the manual clock moved to each wait's end.
  SigninOutcome run() {
    auto done = start(hand_over_session(*env, *signin, *manager, attempt));
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance_to_next();
    return done.get();
  }

  [[nodiscard]] std::vector<vorn::test::RecordedRequest> grant_requests() const { return requests_to(kGrantPath); }
};

}  // namespace vorn::desktop::signin::test
