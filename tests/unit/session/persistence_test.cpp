// session.bin and auth-install.bin as the manager stores, settles and renews them:
// the local sign-out, the install fence, the hand-over id, the principal
// notification and the identifiers; over a manager in a home of each test's own,
// its store's operations a double that can fail the writes of one file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "cloud/native_proof.hpp"
#include "device/device_keys.hpp"
#include "device_identity/identity_check.hpp"
#include "device/secret_store.hpp"
#include "file_facts.hpp"
#include "identity_manager.hpp"
#include "secret_releases.hpp"
#include "session/install_file.hpp"
#include "session/persistence.hpp"
#include "session/session_manager.hpp"
#include "session_files.hpp"
#include "session_fixture.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"
#include "two_processes.hpp"

namespace vorn::desktop::session {
namespace {

namespace fixture = desktop::test;
using native_transport::InstallWrite;
using native_transport::NativeErrorCode;
using native_transport::NativeInstallFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const fixture::SessionDevice kSignedDevice{"4IMNAHXMIOWBNKGPVMNQTSP2UM",
                                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
// The same epoch as in the fence of the fixture's native session: the "equal" row of the fence
// check relies on that. kOtherEpoch and kOtherInstallId differ from the session's values.
constexpr std::string_view kEpoch = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
constexpr std::string_view kOtherEpoch = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
constexpr std::string_view kOtherInstallId = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a";
// The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Upper-case digits do not match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class Persistence : public ::testing::Test {
 protected:
  Persistence() : home(ops) {}

  [[nodiscard]] SessionManager& manager() { return home.manager(); }
  [[nodiscard]] std::filesystem::path path(std::string_view name) const { return home.store() / name; }
  [[nodiscard]] std::string bytes(std::string_view name) const { return read_text(path(name)); }
  [[nodiscard]] bool exists(std::string_view name) const { return std::filesystem::exists(path(name)); }
  // Names in the store folder that begin with `prefix`.
  [[nodiscard]] std::vector<std::string> names_with(std::string_view prefix) const {
    // The folder is listed in no fixed order, so compare the result as a set or, as here, for
    // emptiness.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home.store())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }

  // Goes round the manager's write_install_file, so preparing a file does not touch the latch. It
  // still uses the manager's store, so it counts as a write and would fail under
  // fail_writes_of("auth-install.bin"). An empty epoch gives a record without one.
  void write_install(std::string_view install_id, std::string_view epoch) {
    const SecretBytes text = serialize_install_file({1, SecretText(install_id), SecretText(epoch)});
    ASSERT_TRUE(device::write_secret_store_file(manager().parts().secret_store, kInstallFileName, text.bytes()));
  }
  // Reads the disk anew at each call. Missing and damaged both give nullopt, so tests that must
  // tell them apart look at exists() or bytes().
  [[nodiscard]] std::optional<NativeInstallFile> stored_install() const {
    InstallFileRead read = read_install_file(home.store());
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
  }
  void write_session(const cloud::SessionFile& file) { ASSERT_TRUE(manager().persist_session(home.store(), file)); }
  // Gives nullopt for a file that is missing, can't be opened or holds no valid session, so a
  // value here proves that a whole record was stored.
  [[nodiscard]] std::optional<cloud::SessionFile> stored_session() const {
    const auto read = device::read_secret_store_file(home.store(), "session.bin", true);
    if (!read || !*read) return std::nullopt;
    auto file = cloud::SessionFile::deserialize((*read)->view());
    if (!file) return std::nullopt;
    return std::move(*file);
  }
  // Keeps each flag the listener gets, in order, so a test can check both how often it was called
  // and with what.
  void listen() {
    ASSERT_TRUE(manager().install_events_transition([this](bool changed) { calls.push_back(changed); }));
  }
  // Other files stay writable. Resetting fail_write ends the failures, so a test that writes the
  // same file in its setup must do that first.
  void fail_writes_of(std::string name) {
    ops->fail_write = "disk full";
    ops->fail_only = std::move(name);
  }

  // Declared before home because the constructor hands it to home, and members are made in order
  // of declaration.
  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();
  fixture::IdentityManagerHome home;
  std::vector<bool> calls;
};

// A legacy record: a password sign-in of v 1, no native part.
cloud::SessionFile password_session() {
  cloud::SessionFile file = fixture::native_session(kSignedDevice);
  file.v = 1;
  file.native.reset();
  return file;
}

using MarkSignedOut = Persistence;

// The alias gives these tests a suite name of their own while they share the one fixture class.
TEST_F(MarkSignedOut, renews_the_epoch_stores_the_pending_principal_and_tells_the_listener_once) {
  write_install(fixture::kSessionInstallId, kEpoch);
  // The guard is a temporary and lets go at the end of the statement, so the lock is free when
  // mark_signed_out runs.
  manager().lock_state()->session = fixture::native_session(kSignedDevice);
  listen();
  manager().mark_signed_out();

  const auto install = stored_install();
  ASSERT_TRUE(install);
  EXPECT_EQ(install->install_id.view(), fixture::kSessionInstallId);
  EXPECT_NE(install->authority_epoch.view(), kEpoch);
  EXPECT_TRUE(std::regex_match(std::string(install->authority_epoch.view()), kUuidV4));
  {
    // The block ends the guard before the manager is called again below.
    const auto state = manager().lock_state();
    EXPECT_FALSE(state->fence_bump_failed);
    EXPECT_TRUE(state->signout_owed);
    EXPECT_TRUE(state->session->principal_pending);
  }
  const auto stored = stored_session();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->principal_pending);
  EXPECT_THAT(calls, ElementsAre(true));
  EXPECT_FALSE(manager().persistence_failed().load());

  // The epoch is drawn at random, so a second renewal would change these bytes. Comparing them
  // shows that a repeated sign-out leaves the files alone.
  const std::string install_bytes = bytes("auth-install.bin");
  const std::string session_bytes = bytes("session.bin");
  manager().mark_signed_out();
  EXPECT_EQ(bytes("auth-install.bin"), install_bytes);
  EXPECT_EQ(bytes("session.bin"), session_bytes);
  EXPECT_THAT(calls, ElementsAre(true)) << "the second call changes nothing";
}

TEST_F(MarkSignedOut, flags_and_files_by_what_is_on_disk) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool fence_bump_failed;
    bool latched;
  };
  // A missing file and a record without an epoch have nothing to renew, which is no failure. A
  // file that can't be read may hold an epoch, so that row reports the fence bump as failed. The
  // latch belongs to the last row, where session.bin can't be stored.
  const Case cases[] = {
      {"no auth-install.bin", [] {}, false, false},
      {"auth-install.bin not a secret-store file",
       [&] { write_text(path("auth-install.bin"), "not a store file"); }, true, false},
      {"an auth-install.bin without epoch", [&] { write_install(fixture::kSessionInstallId, ""); }, false, false},
      {"session.bin's write failing",
       [&] {
         write_install(fixture::kSessionInstallId, kEpoch);
         fail_writes_of("session.bin");
       },
       false, true},
  };
  // Installed once for all rows: the listener survives the state being replaced in the loop, since
  // each row still expects its call.
  listen();
  for (const Case& c : cases) {
    std::filesystem::remove(path("auth-install.bin"));
    std::filesystem::remove(path("session.bin"));
    // The failure is lifted before setup, whose own writes go through the same operations.
    ops->fail_write.reset();
    manager().persistence_failed().store(false);
    *manager().lock_state() = SessionManager::State{};
    manager().lock_state()->session = fixture::native_session(kSignedDevice);
    calls.clear();
    c.setup();
    // Taken between setup and the call, so the checks below compare with what the row prepared.
    const bool had_install = exists("auth-install.bin");
    const std::string install_bytes = had_install ? bytes("auth-install.bin") : "";

    manager().mark_signed_out();
    // This guard lives to the end of the pass. It must be gone before the next row takes the lock
    // to reset the state.
    const auto state = manager().lock_state();
    EXPECT_EQ(state->fence_bump_failed, c.fence_bump_failed) << c.name;
    EXPECT_TRUE(state->signout_owed) << c.name;
    EXPECT_EQ(manager().persistence_failed().load(), c.latched) << c.name;
    EXPECT_EQ(exists("auth-install.bin"), had_install) << c.name;
    // The row left out has a good epoch and only session.bin fails, so there the install file is
    // renewed and its bytes do change.
    if (had_install && c.name != "session.bin's write failing") {
      EXPECT_EQ(bytes("auth-install.bin"), install_bytes) << c.name << ": nothing renewed";
    }
    // The file was removed at the start of the pass, so its presence means that this sign-out
    // wrote it.
    EXPECT_EQ(exists("session.bin"), !c.latched) << c.name;
    EXPECT_THAT(calls, ElementsAre(true)) << c.name;
  }
}

TEST_F(MarkSignedOut, latched_beforehand_leaves_session_bin_as_it_was) {
  write_install(fixture::kSessionInstallId, kEpoch);
  // Stored before the latch is set. A sign-out that still wrote would mark the principal pending
  // in this file, so equal bytes show that the latch held it back.
  write_session(fixture::native_session(kSignedDevice));
  manager().lock_state()->session = fixture::native_session(kSignedDevice);
  const std::string before = bytes("session.bin");
  manager().persistence_failed().store(true);
  manager().mark_signed_out();
  EXPECT_EQ(bytes("session.bin"), before);
  // The latch stops the disk write, not the sign-out itself: the debt is still noted in memory.
  EXPECT_TRUE(manager().lock_state()->signout_owed);
}

using InstallFence = Persistence;

TEST_F(InstallFence, check_by_what_auth_install_bin_holds) {
  const cloud::NativeAuthFence fence = fixture::native_session(kSignedDevice).native->fence;
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool latched;
    FenceCheck expected;
  };
  // Both the install id and the epoch must agree. A readable record that differs, even by lacking
  // an epoch, is a mismatch; no readable record is unknown. In the last row the file is equal, but
  // the latch overrides it because the disk can no longer be relied on to be current.
  const Case cases[] = {
      {"equal", [&] { write_install(fixture::kSessionInstallId, kEpoch); }, false, FenceCheck::matches},
      {"another epoch", [&] { write_install(fixture::kSessionInstallId, kOtherEpoch); }, false, FenceCheck::mismatch},
      {"equal install ids, no epoch", [&] { write_install(fixture::kSessionInstallId, ""); }, false,
       FenceCheck::mismatch},
      {"another install id", [&] { write_install(kOtherInstallId, kEpoch); }, false, FenceCheck::mismatch},
      {"missing", [] {}, false, FenceCheck::unknown},
      {"unreadable", [&] { write_text(path("auth-install.bin"), "not a store file"); }, false, FenceCheck::unknown},
      {"equal but latched", [&] { write_install(fixture::kSessionInstallId, kEpoch); }, true, FenceCheck::unknown},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("auth-install.bin"));
    c.setup();
    // Set for each row, so that a latched row does not carry over.
    manager().persistence_failed().store(c.latched);
    EXPECT_EQ(check_install_fence(manager(), fence), c.expected) << c.name;
  }

  // The two failures stay apart for callers: a fence known to differ is Unauthorized, and one that
  // could not be compared is Unavailable.
  EXPECT_TRUE(fence_result(FenceCheck::matches));
  EXPECT_EQ(fence_result(FenceCheck::mismatch).error(), NativeErrorCode::Unauthorized);
  EXPECT_EQ(fence_result(FenceCheck::unknown).error(), NativeErrorCode::Unavailable);
}

TEST_F(InstallFence, bump_renews_only_an_epoch_that_is_there) {
  write_install(fixture::kSessionInstallId, "");
  const std::string before = bytes("auth-install.bin");
  // The count catches a rewrite with the same content, which comparing the bytes alone could miss.
  const int writes = ops->writes;
  EXPECT_TRUE(bump_install_fence(manager()));
  EXPECT_EQ(bytes("auth-install.bin"), before);
  EXPECT_EQ(ops->writes, writes);

  // With no file there is nothing to renew. The bump succeeds and must not create one.
  std::filesystem::remove(path("auth-install.bin"));
  EXPECT_TRUE(bump_install_fence(manager()));
  EXPECT_FALSE(exists("auth-install.bin"));

  // Unreadable is an error here, and the bytes are left in place instead of being replaced by a
  // fresh record.
  write_text(path("auth-install.bin"), "not a store file");
  const auto damaged = bump_install_fence(manager());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), NativeErrorCode::Unavailable);
  EXPECT_EQ(bytes("auth-install.bin"), "not a store file");

  write_install(fixture::kSessionInstallId, kEpoch);
  // The one case that writes: the epoch changes while the install id is carried over.
  ASSERT_TRUE(bump_install_fence(manager()));
  const auto renewed = stored_install();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->install_id.view(), fixture::kSessionInstallId);
  EXPECT_TRUE(std::regex_match(std::string(renewed->authority_epoch.view()), kUuidV4));
  EXPECT_NE(renewed->authority_epoch.view(), kEpoch);
}

using WriteInstallFile = Persistence;

TEST_F(WriteInstallFile, create_only_makes_a_private_file_once_and_never_replaces_it) {
  const NativeInstallFile first{1, SecretText(fixture::kSessionInstallId), SecretText(kEpoch)};
  const auto created = write_install_file(manager(), home.store(), first, true);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, InstallWrite::Created);
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(mode_of(path("auth-install.bin")), 0600U);
  ASSERT_TRUE(stored_install());
  EXPECT_EQ(stored_install()->authority_epoch.view(), kEpoch);

  const std::string before = bytes("auth-install.bin");
  // Differs from the first record in id and epoch, so a replacement would show in the bytes.
  const NativeInstallFile other{1, SecretText(kOtherInstallId), SecretText(kOtherEpoch)};
  const auto again = write_install_file(manager(), home.store(), other, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, InstallWrite::AlreadyPresent);
  // The interface form reports failures through this context as well. Finding the file already
  // present is an ordinary answer and leaves failed unset.
  native_transport::SessionFileContext files{home.store()};
  const auto through_interface = manager().write_install_file(files, other, true);
  ASSERT_TRUE(through_interface);
  EXPECT_EQ(*through_interface, InstallWrite::AlreadyPresent);
  EXPECT_FALSE(files.failed);
  EXPECT_EQ(bytes("auth-install.bin"), before);
  // A refused creation must clear up its temporary file too, not just a successful one.
  EXPECT_THAT(names_with(".auth-install.bin.tmp-"), IsEmpty());

  ASSERT_TRUE(write_install_file(manager(), home.store(), other, false));
  ASSERT_TRUE(stored_install());
  EXPECT_EQ(stored_install()->install_id.view(), kOtherInstallId) << "replace mode replaces";
  EXPECT_FALSE(manager().persistence_failed().load());
}

TEST_F(WriteInstallFile, a_failed_write_latches_and_is_unavailable) {
  fail_writes_of("auth-install.bin");
  const NativeInstallFile record{1, SecretText(fixture::kSessionInstallId), SecretText(kEpoch)};
  for (const bool create_only : {true, false}) {
    // Cleared before each write, here and again below, so that each of the two forms has to set
    // the latch itself.
    manager().persistence_failed().store(false);
    const auto written = write_install_file(manager(), home.store(), record, create_only);
    ASSERT_FALSE(written) << create_only;
    EXPECT_EQ(written.error(), NativeErrorCode::Unavailable);
    EXPECT_TRUE(manager().persistence_failed().load()) << create_only;

    manager().persistence_failed().store(false);
    // A new context for each mode, so failed can't be left over from the mode before.
    native_transport::SessionFileContext files{home.store()};
    EXPECT_FALSE(manager().write_install_file(files, record, create_only));
    EXPECT_TRUE(files.failed);
    EXPECT_TRUE(manager().persistence_failed().load());
    // A failed write leaves neither the file nor a temporary, so a later create-only write would
    // still find the place free.
    EXPECT_FALSE(exists("auth-install.bin"));
    EXPECT_THAT(names_with(".auth-install.bin.tmp-"), IsEmpty());
  }
}

TEST_F(WriteInstallFile, the_serialised_record_is_wiped) {
  const NativeInstallFile record{1, SecretText(fixture::kSessionInstallId), SecretText(kEpoch)};
  // A plain copy to compare with. The buffer it is made from is released before the watch begins,
  // so it can't be taken for the writer's own.
  const std::string text(serialize_install_file(record).view());
  for (const bool create_only : {true, false}) {
    // Both modes start without the file, so each one goes through a full write.
    std::filesystem::remove(path("auth-install.bin"));
    vorn::test::ReleasedTexts released;
    ASSERT_TRUE(write_install_file(manager(), home.store(), record, create_only));
    EXPECT_TRUE(released.wiped(text)) << create_only;
  }
}

TEST_F(WriteInstallFile, two_processes_creating_at_once_end_with_one_file) {
  // The user-data key exists before the race, as it does once the program ran.
  ASSERT_TRUE(device::dpapi_protect(bytes_of("key")));
  const std::string ids[] = {std::string(fixture::kSessionInstallId), std::string(kOtherInstallId)};
  // Each end reports "1" when it created the file, else "0", then the install id
  // it reads back.
  const auto ends = test::run_in_two_processes([&](int end) {
    // The two ends offer different ids, so the id read back tells whose record won. With end 0
    // first the results are "1" and "0", each followed by the first id.
    const NativeInstallFile record{1, SecretText(ids[end]), SecretText(kEpoch)};
    const auto written = write_install_file(manager(), home.store(), record, true);
    // Read after this end's write has returned. The end that was told already present must find
    // the winner's record complete by then.
    const auto stored = stored_install();
    return std::string(written && *written == InstallWrite::Created ? "1" : "0") +
           (stored ? std::string(stored->install_id.view()) : "");
  });
  ASSERT_TRUE(ends);
  const auto& [mine, child] = *ends;
  // Each first character is "0" or "1", so differing means that exactly one end created the file.
  EXPECT_NE(mine[0], child[0]) << "one created, one was told already present";
  EXPECT_EQ(mine.substr(1), child.substr(1));
  // The surviving id must belong to the end that reported the creation; a loser that overwrote the
  // file would fail here.
  EXPECT_EQ(mine.substr(1), mine[0] == '1' ? ids[0] : ids[1]);
  EXPECT_THAT(names_with(".auth-install.bin.tmp-"), IsEmpty());
}

using SaveSession = Persistence;

TEST_F(SaveSession, signed_out_settles_session_bin_by_what_it_holds) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool session_unreadable;
    bool kept;
    bool latched;
  };
  // Makes a file whose store header is good but whose content is no session. The rows that write
  // plain text fail one step earlier, at the header.
  const auto sealed = [&](std::string_view payload) {
    ASSERT_TRUE(device::write_secret_store_file(manager().parts().secret_store, "session.bin", bytes_of(payload)));
  };
  // With no session in memory, save_session decides by the file. A record without a native part
  // goes. One with a native part stays, even if the session was found unreadable at start. A file
  // that can't be understood stays unless it was already found so at start. In these rows keeping
  // the file and setting the latch go together.
  const Case cases[] = {
      {"no file", [] {}, false, false, false},
      {"v 1 without native", [&] { write_session(password_session()); }, false, false, false},
      {"v 2 with native", [&] { write_session(fixture::native_session(kSignedDevice)); }, false, true, true},
      {"not JSON", [&] { sealed("not json"); }, false, true, true},
      {"not a secret-store file", [&] { write_text(path("session.bin"), "plain"); }, false, true, true},
      {"not JSON, found unreadable at start", [&] { sealed("not json"); }, true, false, false},
      {"not a secret-store file, found unreadable at start", [&] { write_text(path("session.bin"), "plain"); }, true,
       false, false},
      {"v 2 with native, found unreadable at start",
       [&] { write_session(fixture::native_session(kSignedDevice)); }, true, true, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("session.bin"));
    manager().persistence_failed().store(false);
    // Only the flag is set and no row loads a session, so each one takes the signed-out path.
    manager().lock_state()->session_unreadable = c.session_unreadable;
    c.setup();
    const std::string before = exists("session.bin") ? bytes("session.bin") : "";
    // The call succeeds even where the file is kept. The latch, not the result, tells that
    // session.bin was left standing.
    EXPECT_TRUE(manager().save_session()) << c.name;
    EXPECT_EQ(exists("session.bin"), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(bytes("session.bin"), before) << c.name;
    }
    EXPECT_EQ(manager().persistence_failed().load(), c.latched) << c.name;
  }
}

TEST_F(SaveSession, the_bytes_read_are_wiped) {
  const std::string text(fixture::native_session(kSignedDevice).serialize().view());
  write_session(fixture::native_session(kSignedDevice));
  // Starts after the file is written, so the text it sees released comes from save_session reading
  // the file to decide what to do with it.
  vorn::test::ReleasedTexts released;
  EXPECT_TRUE(manager().save_session());
  EXPECT_TRUE(released.wiped(text));
}

TEST_F(SaveSession, a_loaded_session_is_stored_and_its_failure_returned) {
  manager().lock_state()->session = fixture::native_session(kSignedDevice);
  ASSERT_TRUE(manager().save_session());
  // Compares the whole record, so a field lost on the way to disk and back would show.
  EXPECT_EQ(stored_session(), fixture::native_session(kSignedDevice));

  fail_writes_of("session.bin");
  const auto failed = manager().save_session();
  ASSERT_FALSE(failed);
  // The text given to the store double comes back unchanged to the caller.
  EXPECT_EQ(failed.error(), "disk full");
}

using WriteSessionFile = Persistence;

TEST_F(WriteSessionFile, a_failed_store_is_logged_and_latches_nothing) {
  manager().lock_state()->session = fixture::native_session(kSignedDevice);
  fail_writes_of("session.bin");
  // Opened after the setup, so the one line expected is from the call under test.
  const CapturedLog log;
  manager().write_session_file();
  EXPECT_THAT(log.lines(), ElementsAre("ERROR vorn_desktop_lib::session: cannot persist the cloud session: disk full"));
  // mark_signed_out latches when this same file can't be written. This method logs the error and
  // goes on.
  EXPECT_FALSE(manager().persistence_failed().load());
}

TEST_F(WriteSessionFile, signed_out_removes_session_bin) {
  // The stored record has a native part and none is loaded. save_session would keep such a file,
  // while this method removes it without regard to its content.
  write_session(fixture::native_session(kSignedDevice));
  manager().write_session_file();
  EXPECT_FALSE(exists("session.bin"));
  manager().write_session_file();  // nothing to remove
  EXPECT_FALSE(exists("session.bin"));
  EXPECT_FALSE(manager().persistence_failed().load());
}

class EnsureHandoverOp : public Persistence {
 protected:
  bool wake_waiting() { return test::wake_waiting(manager()); }
};

TEST_F(EnsureHandoverOp, twice_keeps_the_first_op_id_and_wakes_the_session_task) {
  manager().lock_state()->session = fixture::native_session(kSignedDevice);
  ASSERT_TRUE(manager().ensure_handover_op());
  const auto first = stored_session();
  ASSERT_TRUE(first && first->handover);
  EXPECT_TRUE(std::regex_match(std::string(first->handover->op_id.view()), kUuidV4));
  EXPECT_FALSE(first->handover->grant);
  // Memory and disk hold the same record afterwards, hand-over included.
  EXPECT_EQ(manager().lock_state()->session, first);
  EXPECT_TRUE(wake_waiting());

  ASSERT_TRUE(manager().ensure_handover_op());
  const auto second = stored_session();
  ASSERT_TRUE(second && second->handover);
  // Ids are random, so equal ones mean that the second call found the stored op and drew no new
  // one.
  EXPECT_EQ(second->handover->op_id, first->handover->op_id);
}

// Two ways to lack one: no session at all, and a password session without the native part. Both
// are refused before anything is written.
TEST_F(EnsureHandoverOp, needs_a_native_session) {
  const auto none = manager().ensure_handover_op();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), NativeErrorCode::Unauthorized);

  manager().lock_state()->session = password_session();
  const auto password = manager().ensure_handover_op();
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error(), NativeErrorCode::Unauthorized);
  EXPECT_FALSE(exists("session.bin"));
}

TEST_F(EnsureHandoverOp, a_failed_store_latches_and_leaves_memory) {
  manager().lock_state()->session = fixture::native_session(kSignedDevice);
  fail_writes_of("session.bin");
  const auto failed = manager().ensure_handover_op();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NativeErrorCode::Unavailable);
  EXPECT_TRUE(manager().persistence_failed().load());
  // The new hand-over reaches memory only once it is stored. After a failed store memory has none
  // and the session task is not woken, so nothing acts on an id that a restart would lose.
  EXPECT_FALSE(manager().lock_state()->session->handover);
  EXPECT_FALSE(wake_waiting());
}

TEST_F(EnsureHandoverOp, a_copy_that_fails_the_checks_is_invalid_proof) {
  cloud::SessionFile session = fixture::native_session(kSignedDevice);
  // The grant now names another install than the session's fence does, so the record contradicts
  // itself.
  session.native->grant.install_id = SecretText(kOtherInstallId);
  manager().lock_state()->session = std::move(session);
  const auto refused = manager().ensure_handover_op();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NativeErrorCode::InvalidProof);
  EXPECT_FALSE(exists("session.bin"));
  // Refused by the checks and not by the disk, so there is no file and no latch.
  EXPECT_FALSE(manager().persistence_failed().load());
}

TEST(SessionRandomUuid, draws_lower_case_version_4_texts) {
  std::set<std::string> seen;
  // A single repeat among the thousand would leave the set smaller than the number of draws.
  for (int i = 0; i < 1000; ++i) {
    const auto id = session_random_uuid();
    ASSERT_TRUE(id);
    const std::string text(id->view());
    ASSERT_TRUE(std::regex_match(text, kUuidV4)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000U);
  // Default parts are enough, as drawing an identifier needs no home or store.
  SessionManager manager{SessionManager::Parts{}};
  const auto through_interface = manager.session_random_uuid();
  ASSERT_TRUE(through_interface);
  EXPECT_TRUE(std::regex_match(*through_interface, kUuidV4));
}

using NoRandomSource = Persistence;

TEST_F(NoRandomSource, every_identifier_is_unavailable) {
  // The results are gathered first and checked after the source is restored: a failed ASSERT
  // returns at once and would leave the override on for later tests.
  cloud::set_stamp_random_for_tests(cloud::StampRandomForTests{{}, true, true});
  const auto id = session_random_uuid();
  const auto through_interface = manager().session_random_uuid();
  // Without a native session the hand-over would fail as Unauthorized before it came to draw an
  // id.
  manager().lock_state()->session = fixture::native_session(kSignedDevice);
  const auto handover = manager().ensure_handover_op();
  // Needs an epoch in the file, or the bump would succeed with nothing to renew.
  write_install(fixture::kSessionInstallId, kEpoch);
  const std::string before = bytes("auth-install.bin");
  const auto bump = bump_install_fence(manager());
  cloud::set_stamp_random_for_tests(std::nullopt);

  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), NativeErrorCode::Unavailable);
  ASSERT_FALSE(through_interface);
  // The interface form gives the error as text, where the direct call gives the code.
  EXPECT_EQ(through_interface.error(), "auth.native.unavailable");
  ASSERT_FALSE(handover);
  EXPECT_EQ(handover.error(), NativeErrorCode::Unavailable);
  EXPECT_FALSE(exists("session.bin"));
  ASSERT_FALSE(bump);
  EXPECT_EQ(bump.error(), NativeErrorCode::Unavailable);
  // The new epoch is drawn before anything is written, so the old record survives.
  EXPECT_EQ(bytes("auth-install.bin"), before);
}

class NotifyPrincipalChange : public Persistence {
 protected:
  // Makes the device identity in this home, so session() and known() can use its real id and
  // signing key. EXPECT is used because an ASSERT can't return from a constructor.
  NotifyPrincipalChange() {
    auto identity = device::ensure_device_identity(manager());
    EXPECT_TRUE(identity) << identity.error().message;
    sign_pub_ = device::base64_padded(identity->get().keys.sign_public());
    device_id_ = identity->get().device_id;
  }

  // Built from the same two fields as session(), so it equals the principal the manager works out
  // from that session when no sign-out is owed.
  [[nodiscard]] events::PrincipalKnown known() const {
    return {std::string(fixture::kSessionAccountId), std::string(fixture::kSessionWorkspaceId), device_id_,
            sign_pub_};
  }
  [[nodiscard]] cloud::SessionFile session() const { return fixture::native_session({device_id_, sign_pub_}); }

  std::string sign_pub_;
  std::string device_id_;
};

TEST_F(NotifyPrincipalChange, calls_the_listener_by_the_current_principal) {
  events::PrincipalKnown other_workspace = known();
  other_workspace.workspace_id = "3a4b5c6d-7e8f-4091-a2b3-c4d5e6f7a8b9";
  struct Case {
    std::string name;
    bool pending;  // a sign-out is owed: the current principal is pending
    std::optional<events::EventsPrincipal> retained;
    events::EventsPrincipal previous;
    bool force;
    std::vector<bool> calls;
    std::optional<events::EventsPrincipal> retained_after;
  };
  // In these rows the listener is called if forced or if the previous principal differs from the
  // current one. The flag is false only when the call is not forced and the current principal is
  // already the retained one: previous other, retained current gives false, while previous other,
  // retained none gives true. A pending principal leaves the retained one as it was, and a known
  // one replaces it.
  const Case cases[] = {
      {"pending, not forced", true, known(), events::PrincipalPending{}, false, {}, known()},
      {"pending, forced", true, known(), events::PrincipalPending{}, true, {true}, known()},
      {"the same known principal", false, known(), known(), false, {}, known()},
      {"another workspace id", false, std::nullopt, other_workspace, false, {true}, known()},
      {"another workspace id retained", false, other_workspace, other_workspace, false, {true}, known()},
      {"the current one retained, another previous", false, known(), other_workspace, false, {false}, known()},
      {"the same principal, forced", false, known(), known(), true, {true}, known()},
  };
  listen();
  for (const Case& c : cases) {
    {
      // The block releases the lock before notify_principal_change is called.
      auto state = manager().lock_state();
      *state = SessionManager::State{};
      state->session = session();
      state->signout_owed = c.pending;
      state->retained_principal = c.retained;
    }
    calls.clear();
    manager().notify_principal_change(c.previous, c.force);
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(manager().lock_state()->retained_principal, c.retained_after) << c.name;
  }
}

TEST_F(NotifyPrincipalChange, without_a_listener_only_retains) {
  manager().lock_state()->session = session();
  events::PrincipalKnown previous = known();
  previous.user_id = "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";
  // Forced and with another user id, so a listener would have been called. Without one the current
  // principal must still be retained.
  manager().notify_principal_change(previous, true);
  EXPECT_EQ(manager().lock_state()->retained_principal, events::EventsPrincipal(known()));
}

}  // namespace
}  // namespace vorn::desktop::session
