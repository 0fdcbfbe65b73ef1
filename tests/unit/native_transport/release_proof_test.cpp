// The release proof fetched from the release server stand-in over HTTPS: the three
// documents as served, the limits (announced or read), the statuses and transport
// failures and their reasons, and the host's cache that makes a later fetch cost
// nothing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "native_transport/native_host.hpp"
#include "native_transport/release_proof.hpp"
#include "release_files.hpp"
#include "temp_folder.hpp"

namespace {

using namespace vorn::desktop::native_transport;
using Answer = ReleaseServer::Answer;

constexpr const char* kVersion = kReleaseVersion;

// Fixture that fetches directly, without a host except in the last test. The home and data folders
// point into a temporary folder, so nothing of the real user's is touched.
class ReleaseProofFetch : public ::testing::Test, public ServedRelease {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    // An empty signature means the release fixture could not sign, which would otherwise show up
    // as a puzzling mismatch later.
    ASSERT_FALSE(served.signature.empty());
  }
  // The source is worked out anew on each call, so an override set in the middle of a test counts
  // from the next fetch on.
  vorn::Result<ReleaseProof, PreflightFailure> fetch() { return fetch_release_proof(release_source(kVersion)); }

  // Declared before the two overrides, which take their paths from it.
  TempFolder user;
  ScopedEnv home_env{"HOME", (user.path() / "home").c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", (user.path() / "data").c_str()};
};

TEST_F(ReleaseProofFetch, the_release_folder_of_the_version_gives_the_three_documents_as_served) {
  EXPECT_EQ(release_source(kVersion).folder, server.origin() + "/vorn-releases/desktop/0.3.21/");
  // The same documents once with their length announced and once chunked, where the client learns
  // the size only by reading.
  for (const Answer answer : {Answer::Serve, Answer::ServeChunked}) {
    serve_all(answer);
    const auto proof = fetch();
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->release, served.release);
    EXPECT_EQ(proof->sums, served.sums);
    EXPECT_EQ(proof->signature, served.signature);
  }
}

TEST_F(ReleaseProofFetch, limits_statuses_and_transport_failures_give_their_reasons) {
  // One document is replaced per case, and the other two stay as served. An empty expected means
  // the fetch succeeds.
  struct Case {
    std::string name;
    std::string file;
    std::size_t size;
    Answer answer;
    std::optional<PreflightFailure> expected;
  };
  // Limits are inclusive: kReleaseLimit bytes pass and kReleaseLimit + 1 are refused. The chunked
  // cases have no announced length, so there the limit must be caught while the body is being
  // read.
  const std::vector<Case> cases = {
      {"release at its limit", "release.json", kReleaseLimit, Answer::Serve, std::nullopt},
      {"release at its limit, chunked", "release.json", kReleaseLimit, Answer::ServeChunked, std::nullopt},
      {"release one over, announced", "release.json", kReleaseLimit + 1, Answer::Serve, PreflightFailure::Unusable},
      {"release one over, chunked", "release.json", kReleaseLimit + 1, Answer::ServeChunked,
       PreflightFailure::Unusable},
      {"sums one over", "SHA256SUMS.txt", kSumsLimit + 1, Answer::Serve, PreflightFailure::Unusable},
      {"signature at its limit", "SHA256SUMS.txt.minisig", kSignatureLimit, Answer::ServeChunked, std::nullopt},
      {"signature one over", "SHA256SUMS.txt.minisig", kSignatureLimit + 1, Answer::ServeChunked,
       PreflightFailure::Unusable},
      {"404", "SHA256SUMS.txt.minisig", 10, Answer::NotFound, PreflightFailure::Unusable},
      {"dropped mid-body", "release.json", 200'000, Answer::DropMidBody, PreflightFailure::Offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the case before replaced. Without it the oversized sums would also fail the
    // next case, the signature at its limit.
    serve_all();
    // Filler is enough even where success is expected, because the fetch does not look into the
    // documents.
    const std::string body(c.size, 'x');
    server.set_file(c.file, body, c.answer);
    const auto proof = fetch();
    if (c.expected) {
      ASSERT_FALSE(proof);
      EXPECT_EQ(proof.error(), *c.expected);
    } else {
      ASSERT_TRUE(proof);
      // No case that succeeds replaces the sums, so two documents are enough to choose from.
      EXPECT_EQ(c.file == "release.json" ? proof->release : proof->signature, body);
    }
  }
}

TEST_F(ReleaseProofFetch, no_server_or_an_answer_beyond_three_seconds_is_offline) {
  // Only the second document is slow, and that alone makes the whole fetch fail.
  server.set_file("SHA256SUMS.txt", served.sums, Answer::Slow);
  const auto slow = fetch();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), PreflightFailure::Offline);

  boost::asio::io_context io;
  // Binding to port 0 lets the system pick a free port. Once the acceptor is closed, a connection
  // to that port is refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  const ScopedEnv nowhere("VORN_TEST_RELEASE_SERVER", ("https://127.0.0.1:" + std::to_string(port)).c_str());
  const auto offline = fetch();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), PreflightFailure::Offline);
}

TEST_F(ReleaseProofFetch, a_fetch_that_cannot_start_is_unusable) {
  // Dropping the five letters of "https" leaves "://" and the rest, so only the scheme changes.
  const std::string plain = "http" + server.origin().substr(5);
  const ScopedEnv not_https("VORN_TEST_RELEASE_SERVER", plain.c_str());
  const auto proof = fetch();
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error(), PreflightFailure::Unusable);
  // The plain address is turned down before anything is sent.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ReleaseProofFetch, a_certificate_outside_the_trust_store_is_offline) {
  const ScopedEnv system_store("VORN_TEST_RELEASE_CA", nullptr);
  const auto proof = fetch();
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error(), PreflightFailure::Offline);
}

TEST_F(ReleaseProofFetch, the_hosts_proof_is_fetched_once_per_run) {
  vorn::fw::SharedObjects objects;
  boost::asio::io_context io;
  boost::asio::thread_pool blocking(1);
  NativeHost host({&objects, blocking.get_executor(), kVersion});
  // Runs the host's task to its end on this thread. The restart is needed because the first run
  // leaves the io_context stopped, and a second run would return at once with the future never
  // filled.
  const auto metadata = [&] {
    auto done = boost::asio::co_spawn(io, host.release_metadata(), boost::asio::use_future);
    io.restart();
    io.run();
    return done.get();
  };
  const auto first = metadata();
  ASSERT_TRUE(first);
  const int requests = server.requests();
  EXPECT_EQ(requests, 3);
  // From here a real fetch would fail, so a second proof with the served content can only come
  // from the host.
  serve_all(Answer::NotFound);
  const auto second = metadata();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->release, served.release);
  EXPECT_EQ(server.requests(), requests) << "the stand-in sees no request";
  // Lets the pool's work finish while the host and the shared objects still exist.
  blocking.join();
}

}  // namespace
