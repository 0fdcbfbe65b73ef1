// The proof of a GUI peer's executable, made for a real process: a copy of sleep
// running from a folder below the build tree, where every level from "/" passes the
// install rules.

#include "desktop_release/peer_proof.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "desktop_release_fixture.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

// Ties a proof to the path given, the SHA-256 of the file there and the file a live process runs,
// and checks that a later change at the path ends it. SetUp starts the copied program; prove()
// opens that process anew and asks for a proof against a release that holds just the digest. Tests
// then hand the proof to verify_pipe_peer, which notices a swap made after prove() returned. The
// child has to be running whenever prove() is called.
class PeerProof : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file("/usr/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    // Thirty seconds of sleep keep the child running while the test works on its executable.
    sleeper = std::make_unique<ChildProcess>(program.string(), std::vector<std::string>{"30"},
                                             std::vector<std::string>{},
                                             fs::path(VORN_ARTIFACT_DIR) / "peer-proof-sleep.stderr.txt", "");
    ASSERT_TRUE(sleeper->started());
  }

  [[nodiscard]] peer::SharedPeer process() const {
    auto opened = peer::PeerProcess::open_by_id(sleeper->pid());
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
  }

  [[nodiscard]] runtime::IoResult<desktop_release::SharedProof> prove(const fs::path& gui_path,
                                                                  const std::string& digest) const {
    desktop_release::VerifiedRelease release;
    release.shell_sha256 = digest;
    return desktop_release::verify_peer_release_files(gui_path.string(), release, process());
  }

  // The comma expression creates the artifact folder before TempFolder is given its path. program
  // is initialised from folder, so it must stay declared after it; sleeper comes last and is
  // therefore destroyed before the folder.
  TempFolder folder{(fs::create_directories(VORN_ARTIFACT_DIR), fs::path(VORN_ARTIFACT_DIR))};
  fs::path program = folder.path() / "vorn";
  std::unique_ptr<ChildProcess> sleeper;
};

TEST_F(PeerProof, holds_only_the_executable_the_peer_runs_with_the_release_digest) {
  const std::string digest = file_sha256_hex(program);
  fs::copy_file(program, folder.path() / "copy");
  write_text(folder.path() / "empty", "");
  // The empty file comes with its own true digest and the copy with the digest of the running
  // program, so comparing digests alone would accept both.
  const struct {
    fs::path gui_path;
    std::string digest;
  } refused[] = {
      {program, std::string(64, '0')},         // other content than the release names
      {folder.path() / "empty", sha256_hex("")},  // no content at all
      {folder.path() / "copy", digest},        // the right content, but not what runs
      {"vorn", digest},                        // no folder
      {folder.path().string() + "/", digest},  // no name
      {"/", digest},
  };
  for (const auto& r : refused) {
    const auto proof = prove(r.gui_path, r.digest);
    ASSERT_FALSE(proof) << r.gui_path;
    EXPECT_TRUE(runtime::is_runtime_unavailable(proof.error())) << r.gui_path;
  }
  // A path with nothing at it is reported as NotFound, not as the runtime-unavailable error of the
  // rows above.
  const auto missing = prove(folder.path() / "missing", digest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), runtime::ErrorKind::NotFound);

  const auto proof = prove(program, digest);
  ASSERT_TRUE(proof);
  EXPECT_EQ((*proof)->executable, "vorn");
  EXPECT_TRUE(desktop_release::verify_pipe_peer(**proof));
}

TEST_F(PeerProof, an_executable_renamed_over_fails_the_proof_for_good) {
  const auto proof = prove(program, file_sha256_hex(program));
  ASSERT_TRUE(proof);
  const fs::path aside = folder.path() / "aside";
  write_text(folder.path() / "other", "other");
  ::chmod((folder.path() / "other").c_str(), 0755);
  // A rename keeps the inode: the child goes on running the same file, now named aside, while the
  // proven path leads to different content.
  fs::rename(program, aside);
  fs::rename(folder.path() / "other", program);
  EXPECT_FALSE(desktop_release::verify_pipe_peer(**proof));

  // Put back, the file passes a new proof; the failed one stays failed.
  fs::rename(aside, program);
  const auto fresh = prove(program, file_sha256_hex(program));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(desktop_release::verify_pipe_peer(**fresh));
  const auto again = desktop_release::verify_pipe_peer(**proof);
  ASSERT_FALSE(again);
  EXPECT_TRUE(runtime::is_runtime_unavailable(again.error()));
}

}  // namespace
