// The executor against the daemon test program serving a home with a signed engine:
// what the success envelope carries, how the daemon's failure reply and the engine
// check's outcomes become failure envelopes, and where a cancellation still counts.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "client/cancel.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sdk/executor.hpp"
#include "sdk_engine/engine_reads.hpp"
#include "served_engine.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::sdk::parse_client_request;

// Descriptors of this process open on something below `folder`.
int descriptors_below(const fs::path& folder) {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  // A negative count fails both the test for zero and the test for more than zero, so an
  // unreadable descriptor list cannot pass for a folder with nothing open.
  if (fds == nullptr) return -1;
  while (const dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminating zero, so the view below is built from the returned length.
    // Entries that are not links, such as the dot entries, give -1 and are skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(folder.string())) ++count;
  }
  ::closedir(fds);
  return count;
}

class Executor : public ::testing::Test {
 protected:
  // The hooks and the limit are set through free functions and outlast the test object, so they
  // are unset here; otherwise a hook holding references to a finished test could run in the next
  // one.
  void TearDown() override {
    vorn::sdk::set_engine_checked_hook({});
    vorn::sdk::set_success_envelope_limit(0);
    vorn::sdk_engine::set_read_hook({});
  }

  [[nodiscard]] std::string run() {
    auto outcome = parse_client_request(served.request(), cancel.flag());
    if (!outcome) return "(no envelope)";
    // The engine moves into the fixture so that its folders stay open after the call, until a test
    // resets held; an outcome without an engine leaves held empty.
    held = std::move(outcome->engine);
    return outcome->envelope;
  }

  ServedEngine served{"vornd-sdk-executor"};
  vorn::client::CancelHandle cancel;
  std::optional<vorn::sdk_engine::VerifiedEngine> held;
};

TEST_F(Executor, success_names_the_default_engine_and_the_daemons_handshake_to_its_own_greeting) {
  served.install();
  served.serve();
  const std::string bytes = run();
  const auto envelope = vorn::json::parse_json_value(bytes);
  ASSERT_TRUE(envelope && envelope->find("engine") && envelope->find("handshake")) << bytes;
  EXPECT_EQ(vorn::json::to_compact_text(*envelope->find("engine")),
            vorn::json::to_compact_text(served.engine->entry.to_json_value()));
  EXPECT_EQ(*envelope->find("nonce")->as_text(), kRequestNonce);

  // The greeting's own nonce, asked again of the daemon, gives the same answer.
  const std::string greeting = served.request_body("/v1/runtime/handshake");
  const auto greeted = vorn::json::parse_json_value(greeting);
  ASSERT_TRUE(greeted && greeted->find("nonce")) << greeting;
  // The greeting to the daemon carries a nonce of its own, while the envelope repeats the
  // request's; mixing the two up would fail here or above.
  EXPECT_NE(*greeted->find("nonce")->as_text(), kRequestNonce);
  const auto again = http_call(served.port, "POST", "/v1/runtime/handshake", {{"Content-Type", "application/json"}},
                               greeting);
  ASSERT_TRUE(again && again->status == 200u);
  EXPECT_EQ(vorn::json::to_compact_text(*envelope->find("handshake")),
            vorn::json::to_compact_text(*vorn::json::parse_json_value(again->body)));
  EXPECT_THAT(bytes, ::testing::StartsWith(R"({"engine":{"chromium":)"));
  EXPECT_THAT(bytes, ::testing::EndsWith(R"(,"ok":true,"operation":"resolve-direct-engine","schema":"vorn-runtime-client/v1"})"));
  // The second handshake is the one this test sent itself a few lines up, so the executor's run
  // made a single one.
  EXPECT_THAT(served.requests(), ::testing::ElementsAre("GET /v1/health", "POST /v1/runtime/handshake",
                                                        "GET /v1/browsers", "POST /v1/runtime/handshake"));
  // The result holds the engine's folders until it goes.
  EXPECT_GT(descriptors_below(served.engine->folder()), 0);
  held.reset();
  EXPECT_EQ(descriptors_below(served.engine->folder()), 0);
}

TEST_F(Executor, the_daemons_not_installed_reply_is_the_sdks_own_not_installed) {
  // A one-file engine is enough, because the scenario's route answers the inventory request with
  // 404. The daemon's own message, "No engine.", must not show up in the envelope.
  served.install(true);
  served.serve(R"([{"method":"GET","path":"/v1/browsers","status":404,)"
               R"("body":"{\"error\":\"browser.not_installed\",\"message\":\"No engine.\"}"}])");
  EXPECT_EQ(run(), failure_bytes("browser.not_installed", "Requested browser is not installed.", "install_engine", 404));
}

TEST_F(Executor, a_success_envelope_too_long_to_encode_is_a_storage_failure_holding_nothing) {
  served.install();
  served.serve();
  // This envelope takes more than 1024 bytes, so the encoding fails although an engine was found;
  // the checks at the end show that the engine's folders are let go on that path.
  vorn::sdk::set_success_envelope_limit(1024);
  EXPECT_EQ(run(), failure_bytes("runtime.storage", "Native SDK result could not be encoded.", "retry", 500));
  EXPECT_FALSE(held);
  EXPECT_EQ(descriptors_below(served.engine->folder()), 0);
}

TEST_F(Executor, a_cancellation_counts_while_the_engine_is_hashed_and_not_once_it_passed) {
  served.install();
  served.serve();
  // Set in the middle of the large file: the check reports its own time-out.
  vorn::sdk_engine::set_read_hook([this](std::uint64_t offset) {
    // Offset 0 is let through so that the cancellation lands after the hashing has begun.
    if (offset > 0) cancel.cancel();
  });
  EXPECT_EQ(run(), failure_bytes("runtime.timeout", "Native engine verification timed out.", "retry", 504));
  EXPECT_EQ(descriptors_below(served.engine->folder()), 0);

  vorn::sdk_engine::set_read_hook({});
  // The fixture's handle stays cancelled from the first half, so the second call needs a fresh
  // one.
  vorn::client::CancelHandle late;
  vorn::sdk::set_engine_checked_hook([&late] { late.cancel(); });
  auto outcome = parse_client_request(served.request(), late.flag());
  ASSERT_TRUE(outcome);
  // Shows that the hook really ran; without it the success below would say nothing about a late
  // cancellation.
  EXPECT_TRUE(late.cancelled());
  EXPECT_THAT(outcome->envelope, ::testing::HasSubstr(R"("ok":true)"));
  EXPECT_TRUE(outcome->engine);
}

}  // namespace
