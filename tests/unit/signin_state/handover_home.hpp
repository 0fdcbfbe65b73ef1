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
#include "capture_log.hpp"
#include "cloud/session_file.hpp"
#include "device/device_keys.hpp"
#include "device/device_keys_file.hpp"
#include "session/handover_state.hpp"
#include "session/install_file.hpp"
#include "session/wall_clock.hpp"
#include "session_fixture.hpp"
#include "signin/handover.hpp"
#include "signin_home.hpp"
#include "test_session_manager.hpp"

namespace vorn::desktop::signin::test {

namespace fixture = desktop::test;

inline constexpr std::string_view kOpId = "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f";
inline constexpr std::string_view kGrantPath = "/v1/auth/native/daemon-grant";
inline constexpr std::string_view kFenceEpoch = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
inline constexpr std::uint64_t kSessionNow = fixture::kSessionExp - 3600;
// Another device's signing key (RFC 8032 test 1's public key).
inline constexpr std::string_view kOtherSignPub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The op_id a grant request's body names.
inline std::string op_id_of(const std::string& body) {
  constexpr std::string_view kKey = R"("op_id":")";
  const std::size_t at = body.find(kKey);
  return at == std::string::npos ? "" : body.substr(at + kKey.size(), 36);
}

class HandoverHome : public SigninHome {
 protected:
  HandoverHome() {
    session::set_now_unix_seconds_for_tests(kSessionNow);
    manager = fixture::make_test_manager(folder, server.origin(), blocking.get_executor(), ops);
    device_id = load_fixture_identity();
    const auto identity = device::ensure_device_identity(*manager);
    EXPECT_TRUE(identity.has_value());
    if (identity) {
      sign_pub = device::base64_padded(identity->get().keys.sign_public());
      kx_fingerprint = device::kx_fingerprint(identity->get().keys).value_or("");
    }
    const SecretBytes install =
        session::serialize_install_file({1, SecretText(fixture::kSessionInstallId), SecretText(kFenceEpoch)});
    EXPECT_TRUE(device::write_secret_store_file(store(), session::kInstallFileName, install.bytes()));
    env->markers = native_transport::DaemonSessionMarkers{std::nullopt, sign_pub, true};
    answer(R"({"state":"active","account_id":")" + std::string(fixture::kSessionAccountId) + "\"}");
    grant_for_any_op_id("daemon-access-token");
    attempt = signin->next_attempt();
  }
  ~HandoverHome() override {
    stop_runtime();
    session::set_now_unix_seconds_for_tests(std::nullopt);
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

  [[nodiscard]] std::optional<cloud::SessionFile> stored_session() const {
    auto read = device::read_secret_store_file(folder, "session.bin", false);
    if (!read || !*read) return std::nullopt;
    auto file = cloud::SessionFile::deserialize((*read)->view());
    if (!file) return std::nullopt;
    return std::move(*file);
  }
  [[nodiscard]] std::vector<vorn::test::RecordedRequest> grant_requests() const {
    std::vector<vorn::test::RecordedRequest> found;
    for (auto& request : server.requests()) {
      if (request.target == kGrantPath) found.push_back(request);
    }
    return found;
  }
  [[nodiscard]] std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::shared_ptr<session::test::CountingOps> ops = std::make_shared<session::test::CountingOps>();
  std::string device_id;
  std::string sign_pub;
  std::string kx_fingerprint;
  std::uint64_t attempt = 0;
  CapturedLog log;
};

}  // namespace vorn::desktop::signin::test
