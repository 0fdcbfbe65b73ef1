// The cancel of an abandoned sign-in against the account-service stand-in, which
// verifies every device proof: the device identity is loaded from real files of a
// fixture machine, the sign-in file is written and read through the secret store,
// and the retry waits run on the manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "cloud/native_proof.hpp"
#include "cloud/wire_text.hpp"
#include "device/device_pin.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "signin/abandoned_cancel.hpp"
#include "signin/signin_file.hpp"
#include "signin_home.hpp"

namespace vorn::desktop::signin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;

using test::kInstallId;
constexpr std::string_view kTransactionId = "5b0c1d2e-3f40-4a51-8b62-7c8d9e0fa1b2";
constexpr std::string_view kTransactionCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kCancelPath = "/v1/auth/native/cancel";

// The code placed in the JSON body is what the retry lines later show as their result.
vorn::test::ScriptedReply refusal(unsigned status, std::string_view code) {
  vorn::test::ScriptedReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = R"({"error":")" + std::string(code) + R"(","message":"not now"})";
  return reply;
}

// The step and the transaction go together: `wait` with a transaction, `create` without one, in
// which case the service has nothing to cancel. The deadline lies 900000 ms, or 15 minutes, after
// the start.
SigninFile signin_file(bool with_transaction) {
  SigninFile file;
  file.v = 1;
  file.request_id = SecretText("1d2c3b4a-5968-4776-8584-93a2b1c0d9e8");
  file.redemption_id = SecretText("2e3d4c5b-6a79-4887-9695-a4b3c2d1e0f9");
  file.install_id = SecretText(kInstallId);
  file.step = with_transaction ? SigninStep::wait : SigninStep::create;
  file.started_ms = 1700000000000;
  file.deadline_ms = 1700000900000;
  if (with_transaction) {
    Transaction transaction;
    transaction.transaction_id = SecretText(kTransactionId);
    transaction.transaction_code = SecretText(kTransactionCode);
    transaction.user_code = SecretText("ABCDE-FGHJK");
    transaction.expires_at = "2030-01-01T00:00:00Z";
    file.transaction = std::move(transaction);
  }
  return file;
}

// The fixture machine's identity loaded and registered with the stand-in.
class AbandonedCancel : public test::SigninHome {
 protected:
  AbandonedCancel() : device_id(load_fixture_identity()) {}

  void run(SigninFile file) { start(run_signin_retry(*env, *manager, std::move(file))).get(); }

  // Filters by path, so requests to other endpoints do not disturb the counts.
  [[nodiscard]] std::vector<vorn::test::RecordedRequest> cancels() const {
    std::vector<vorn::test::RecordedRequest> found;
    for (auto& request : server.requests()) {
      if (request.target == kCancelPath) found.push_back(request);
    }
    return found;
  }

  [[nodiscard]] std::vector<std::string> retry_lines() const {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
      if (line.find("vorn_desktop_lib::retry:") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Declared before `log`, so the identity is loaded before the capture starts.
  const std::string device_id;
  CapturedLog log;
};

// Gives an empty string when the header is absent, so a caller must check for that before
// comparing two proofs.
std::string proof_of(const vorn::test::RecordedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "x-vorn-device-proof") return value;
  }
  return "";
}

// Gives an empty string for a body that is not JSON and for a member that is absent or not text,
// so those cases show up as a failed comparison.
std::string member(const std::string& body, std::string_view name) {
  const auto value = json::parse_json_value(body);
  if (!value) return "";
  const json::JsonValue* found = value->find(name);
  return found != nullptr && found->is_text() ? *found->as_text() : "";
}

TEST_F(AbandonedCancel, an_unavailable_service_gets_two_cancels_with_one_id) {
  server.script("POST", std::string(kCancelPath), refusal(503, "auth.native.unavailable"));
  // Started without run(), which would block on the wait between the two cancels; the test itself
  // has to move the clock.
  auto done = start(run_signin_retry(*env, *manager, signin_file(true)));
  ASSERT_EQ(clock->pending_sleep(), milliseconds(2000));
  EXPECT_EQ(cancels().size(), 1u);
  // Ends the 2000 ms wait, which lets the second and last cancel go out.
  clock->advance_to_next();
  done.get();

  const auto sent = cancels();
  ASSERT_EQ(sent.size(), 2u);
  // One wait for two requests: after the last attempt there is none, hence next_in_ms=0 in its
  // line.
  EXPECT_EQ(env->sleeps(), std::vector<std::uint64_t>{2000});
  for (const auto& request : sent) {
    EXPECT_EQ(request.proof_fault, "");
    EXPECT_EQ(member(request.body, "transaction_id"), kTransactionId);
    EXPECT_EQ(member(request.body, "install_id"), kInstallId);
    EXPECT_EQ(member(request.body, "device_id"), device_id);
    EXPECT_EQ(member(request.body, "transaction_code"), kTransactionCode);
  }
  EXPECT_TRUE(cloud::is_uuid_v4(member(sent[0].body, "cancel_id")));
  // The repeated cancel keeps its id but carries a newly made proof, as the proof comparison below
  // shows.
  EXPECT_EQ(member(sent[0].body, "cancel_id"), member(sent[1].body, "cancel_id"));
  EXPECT_FALSE(proof_of(sent[0]).empty());
  EXPECT_NE(proof_of(sent[0]), proof_of(sent[1]));
  EXPECT_THAT(retry_lines(),
              ElementsAre("INFO  vorn_desktop_lib::retry: step=cancel attempt=1/2 result=auth.native.unavailable "
                          "next_in_ms=2000",
                          "WARN  vorn_desktop_lib::retry: step=cancel attempt=2/2 result=auth.native.unavailable "
                          "next_in_ms=0 (giving up)"));
}

TEST_F(AbandonedCancel, nothing_left_to_cancel_or_a_success_ends_after_one_request) {
  // A 404 is final, unlike the 503 above: the first attempt gives up with no wait.
  server.script("POST", std::string(kCancelPath), refusal(404, "auth.native.not_found"));
  run(signin_file(true));
  EXPECT_EQ(cancels().size(), 1u);
  EXPECT_THAT(retry_lines(), ElementsAre("WARN  vorn_desktop_lib::retry: step=cancel attempt=1/2 "
                                         "result=auth.native.not_found next_in_ms=0 (giving up)"));

  vorn::test::ScriptedReply ok;
  ok.body = R"({"transaction_id":")" + std::string(kTransactionId) + R"("})";
  server.script("POST", std::string(kCancelPath), ok);
  run(signin_file(true));
  // One request from the refused run plus one from this run.
  EXPECT_EQ(cancels().size(), 2u);
  EXPECT_EQ(retry_lines().back(), "INFO  vorn_desktop_lib::retry: step=cancel attempt=1/2 result=ok");
  EXPECT_THAT(env->sleeps(), IsEmpty());
}

TEST_F(AbandonedCancel, nothing_is_sent_without_a_transaction_or_a_checked_identity) {
  server.script("POST", std::string(kCancelPath), vorn::test::ScriptedReply{});
  run(signin_file(false));

  // Stores another device id in the pin while the loaded identity stays as it was. The file passed
  // next has a transaction, so the failed identity check alone must hold the cancel back.
  auto pin = device::read_app_device_pin(folder);
  ASSERT_TRUE(pin.pin.has_value());
  pin.pin->device_id = "LKE6AHNCJW2NSN4WHRUYIJAOLI";
  ASSERT_TRUE(device::write_app_device_pin(store(), *pin.pin));
  run(signin_file(true));

  EXPECT_THAT(cancels(), IsEmpty());
  EXPECT_THAT(retry_lines(), IsEmpty());
}

// The cancel command over real folders: signin.bin goes whenever it can be read,
// and only a transaction is cancelled at the service.
TEST_F(AbandonedCancel, the_cancel_command_removes_the_file_and_cancels_its_transaction) {
  vorn::test::ScriptedReply ok;
  ok.body = "{}";
  server.script("POST", std::string(kCancelPath), ok);
  const std::filesystem::path file = folder / "signin.bin";

  // The result converts to true on failure, hence ASSERT_FALSE for a successful write.
  ASSERT_FALSE(write_signin_file(store(), signin_file(false)));
  EXPECT_EQ(signin->cancel(app), SigninStatus{});
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_FALSE(write_signin_file(store(), signin_file(true)));
  EXPECT_EQ(signin->cancel(app), SigninStatus{});
  EXPECT_FALSE(std::filesystem::exists(file));
  // The request may still be under way when cancel() returns, so the test waits for it before
  // counting.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(cancels().size(), 1u);
  EXPECT_EQ(cancels()[0].proof_fault, "");

  // The temporary stream closes at the end of the statement, so the text is on disk before
  // cancel() reads it. A file that cannot be read stays in place.
  std::ofstream(file) << "not a store file";
  EXPECT_EQ(signin->cancel(app), SigninStatus{});
  EXPECT_TRUE(std::filesystem::exists(file));

  EXPECT_EQ(cancels().size(), 1u);
  // One event for each of the three cancel calls, including the one whose file could not be read.
  EXPECT_EQ(emitted().size(), 3u);
}

}  // namespace
}  // namespace vorn::desktop::signin
