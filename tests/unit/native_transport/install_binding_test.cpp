// auth-install.bin bound to the paired daemon's install id, over a session manager
// double that keeps the file in a real folder: the first binding creates it, a
// later one to another install is a conflict that leaves it unchanged, the loser of
// a race to create it reads the winner's, and failures of the steps are Unavailable.

#include <gtest/gtest.h>

#include <thread>

#include "native_transport/install_binding.hpp"
#include "session_double.hpp"
#include "temp_folder.hpp"

namespace {

using namespace vorn::desktop::native_transport;

constexpr const char* kInstall = "6f1c9a52-3b7d-4e8f-a012-3456789abcde";
constexpr const char* kOther = "7a2d0b63-4c8e-4f90-b123-456789abcdef";

class InstallBinding : public ::testing::Test {
 protected:
  // `files` is passed afresh on each call, so a test can redirect the context's folder between two
  // bindings.
  vorn::Result<void, NativeErrorCode> bind_to(std::string_view id) { return ensure_install_file(session, files, id); }
  std::string stored() const { return read_text(folder.path() / "auth-install.bin"); }

  TempFolder folder;
  SessionDouble session;
  SessionFileContext files{folder.path()};
};

TEST_F(InstallBinding, the_first_binding_creates_the_file_and_a_later_one_must_name_the_same_install) {
  ASSERT_TRUE(bind_to(kInstall));
  const std::string created = stored();
  // Three lines, each ended by a newline: the form number 1, the install id passed in, and a
  // second id that the caller does not supply.
  EXPECT_EQ(created, std::string("1\n") + kInstall + "\n0f8c4d6e-2a1b-4c3d-9e8f-100000000001\n");
  EXPECT_TRUE(bind_to(kInstall));
  const auto other = bind_to(kOther);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), NativeErrorCode::DeviceKeyConflict);
  EXPECT_EQ(stored(), created);
}

TEST_F(InstallBinding, the_loser_of_the_race_to_create_reads_the_winners_file) {
  for (const auto& [winner, expected] : {std::pair{kInstall, true}, std::pair{kOther, false}}) {
    SCOPED_TRACE(winner);
    // Without this the second round would find the first round's file on its opening read and
    // would not get as far as the write.
    std::filesystem::remove(folder.path() / "auth-install.bin");
    // The hook puts the winner's file in place after the binding has read the folder and before it
    // writes. The id is copied into `w` because the session keeps the hook beyond this loop pass.
    session.before_write = [&, w = std::string(winner)] {
      write_text(folder.path() / "auth-install.bin", "1\n" + w + "\nfeedface-0000-4000-8000-000000000000\n");
    };
    // The counter runs on over both rounds, so each round measures its own difference.
    const int reads = session.reads;
    const auto bound = bind_to(kInstall);
    EXPECT_EQ(bound.has_value(), expected);
    if (!expected) {
      EXPECT_EQ(bound.error(), NativeErrorCode::DeviceKeyConflict);
    }
    EXPECT_EQ(session.reads - reads, 2) << "read, lost the write, read again";
    // The last line is the winner's own id, so this also shows that a loser naming the same
    // install did not write its file over it.
    EXPECT_EQ(stored(), "1\n" + std::string(winner) + "\nfeedface-0000-4000-8000-000000000000\n");
  }
}

TEST_F(InstallBinding, two_bindings_racing_agree_only_on_one_install) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same);
    std::filesystem::remove(folder.path() / "auth-install.bin");
    // Each thread has a session and a context of its own, so the two bindings meet only in the
    // folder.
    SessionDouble other_session;
    SessionFileContext other_files{folder.path()};
    vorn::Result<void, NativeErrorCode> first;
    vorn::Result<void, NativeErrorCode> second;
    std::thread a([&] { first = ensure_install_file(session, files, kInstall); });
    std::thread b([&] { second = ensure_install_file(other_session, other_files, same ? kInstall : kOther); });
    a.join();
    b.join();
    if (same) {
      EXPECT_TRUE(first && second) << (first ? -1 : static_cast<int>(first.error())) << " "
                                     << (second ? -1 : static_cast<int>(second.error()));
    } else {
      // Which thread wins is up to the scheduler, so the test asks for exactly one success and
      // then takes the error from whichever result has none.
      EXPECT_NE(first.has_value(), second.has_value());
      EXPECT_EQ((first ? second : first).error(), NativeErrorCode::DeviceKeyConflict);
    }
  }
}

TEST_F(InstallBinding, a_failed_step_is_unavailable) {
  session.marker_settles = false;
  auto bound = bind_to(kInstall);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), NativeErrorCode::Unavailable);
  // A step that fails before the file is in place must leave nothing that a later binding would
  // read as an install.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "auth-install.bin"));

  session.marker_settles = true;
  // The marker settles again, so the missing folder is now the sole cause of the failure, which
  // the context also records in `failed`.
  files.folder = folder.path() / "missing";
  bound = bind_to(kInstall);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), NativeErrorCode::Unavailable);
  EXPECT_TRUE(files.failed);
}

}  // namespace
