// The session manager as start-up builds it from a device store folder of each
// test's own, written with the secret-store writer: which session it loads, the
// fence verdict, the owed sign-out flags, the markers it writes, keeps and removes,
// and its warnings; then its small accessors and the marker operations over the
// manager so built.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "cloud/account_service.hpp"
#include "device/device_pin.hpp"
#include "device/secret_store.hpp"
#include "scoped_env.hpp"
#include "session/identity_match.hpp"
#include "session/install_file.hpp"
#include "session/markers.hpp"
#include "session/session_manager.hpp"
#include "session_fixture.hpp"
#include "store_ops.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::session {
namespace {

namespace fixture = desktop::test;
namespace fs = std::filesystem;
using native_transport::NativeErrorCode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Sessions written to disk and the daemon statuses built further down share this one device, so a
// mismatch in a test comes from the value that test changes and not from two differing fixtures.
const fixture::SessionDevice kDevice{"4IMNAHXMIOWBNKGPVMNQTSP2UM", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
// The epoch that satisfies the fence of the native session built here: written to the install file
// it starts with no flag set, while kOtherEpoch in the same place gives kFenced.
constexpr std::string_view kEpoch = "9f8e7d6c-5b4a-4392-8180-7f6e5d4c3b2a";
constexpr std::string_view kOtherEpoch = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
constexpr std::string_view kSession = "session.bin";
// Log lines are compared whole, so the level and the module path belong to each expectation.
constexpr std::string_view kWarn = "WARN  vorn_desktop_lib::session: ";

// A view and no copy: the text has to outlive the span, as it does in write(), where the span is
// used within the same call.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A device store at T/data/device with the protection key below T/state.
class StartHome {
 public:
  // state_ takes its value from root_, and members are initialised in the order they are declared,
  // so root_ has to stay the first of the three. Destruction runs the other way round, so the
  // environment entry goes before the folder it names.
  StartHome() : state_("XDG_STATE_HOME", (root_.path() / "state").c_str()) {
    fs::create_directories(store());
    // create_directories leaves the mode to the umask, so the store and its parent are each
    // narrowed to the owner alone (0700) afterwards.
    fs::permissions(store().parent_path(), fs::perms::owner_all);
    fs::permissions(store(), fs::perms::owner_all);
  }

  [[nodiscard]] fs::path store() const { return root_.path() / "data/device"; }
  // ASSERT_TRUE needs a function returning void and leaves only this function. After a failed
  // write the failure is recorded, but the calling test runs on.
  void write(std::string_view name, std::string_view plaintext) const {
    ASSERT_TRUE(device::write_secret_store_file(device::make_secret_store(store()), name, bytes_of(plaintext)));
  }
  void write_session(const cloud::SessionFile& file) const { write(kSession, file.serialize().view()); }
  // Only the epoch varies between tests; the install id stays the session fixture's. An empty
  // epoch still gives a readable file, which is a different case from a missing or damaged one.
  void write_install(std::string_view epoch) const {
    write(kInstallFileName, serialize_install_file({1, SecretText(fixture::kSessionInstallId), SecretText(epoch)})
                                .view());
  }
  // The plaintext of a store file; none when it is not there or not readable.
  [[nodiscard]] std::optional<std::string> plaintext(std::string_view name) const {
    // A failed read and an absent file both end as none. Where the difference matters, the tests
    // ask fs::exists or compare the raw bytes with read_text instead.
    const auto read = device::read_secret_store_file(store(), name, false);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
  }
  // Sorted because directory_iterator promises no order, and the lists from before and after a
  // start are compared element by element.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Each call builds a new manager over the same folder, so calling it again plays a restart on
  // whatever the files hold by then. The manager gets an executor of io_, which StartHome never
  // runs, so this object has to outlive the manager.
  [[nodiscard]] std::shared_ptr<SessionManager> start(std::shared_ptr<device::PrivateFileOps> ops = nullptr,
                                                      std::string_view origin = "https://account.vorn.example") {
    if (!ops) ops = std::make_shared<device::SystemPrivateFileOps>();
    return SessionManager::create(store(), std::move(ops), origin, io_.get_executor());
  }

 private:
  TempFolder root_;
  ScopedEnv state_;
  boost::asio::io_context io_;
};

// Each call builds an equal record afresh. A test can therefore write one, change its own copy and
// still compare the result with another call.
cloud::SessionFile consistent_session() { return fixture::native_session(kDevice); }

cloud::SessionFile pending_session() {
  cloud::SessionFile file = consistent_session();
  file.principal_pending = true;
  return file;
}

// A password sign-in of v 1: no native part and so no fence.
cloud::SessionFile password_session(bool principal_pending) {
  // Without the native part there is no epoch to compare, so principal_pending alone decides at
  // start: false loads with no flag set, true gives kFenced, both with no install file written.
  cloud::SessionFile file = consistent_session();
  file.v = 1;
  file.native.reset();
  file.principal_pending = principal_pending;
  return file;
}

// The defaults are all false, so a table row names only the flags it expects to be set and {}
// means none. The positional rows depend on the order of the fields here.
struct Flags {
  bool signout_owed = false;
  bool fenced_at_start = false;
  bool signout_requested = false;
  bool daemon_logout_owed = false;
  bool session_unreadable = false;
  bool cli_owed = false;

  friend bool operator==(const Flags&, const Flags&) = default;
};

// What a fenced-out session with nothing else on disk leaves.
constexpr Flags kFenced{true, true, true, true, false, false};

// GoogleTest finds this by argument-dependent lookup, which needs it in the namespace of Flags. A
// failing row then prints the flags by name and not as raw bytes.
std::ostream& operator<<(std::ostream& out, const Flags& f) {
  return out << "{owed " << f.signout_owed << ", fenced " << f.fenced_at_start << ", requested "
             << f.signout_requested << ", daemon " << f.daemon_logout_owed << ", unreadable " << f.session_unreadable
             << ", cli " << f.cli_owed << "}";
}

// Gathers the flags from the manager's accessors and from its locked state. The accessors are
// called before the state guard is taken, so none of them runs while this function holds it.
// signout_requested can be read both ways, and the two answers have to agree.
Flags flags_of(SessionManager& manager) {
  Flags flags;
  flags.signout_requested = manager.signout_requested();
  flags.cli_owed = manager.cli_logout_signout_owed().load();
  const auto state = manager.lock_state();
  EXPECT_EQ(state->signout_requested, flags.signout_requested);
  flags.signout_owed = state->signout_owed;
  flags.fenced_at_start = state->fenced_at_start;
  flags.daemon_logout_owed = state->daemon_logout_owed;
  flags.session_unreadable = state->session_unreadable;
  return flags;
}

TEST(SessionManagerStart, settles_the_session_the_fence_and_the_markers_found_on_disk) {
  const std::string stale = std::string(kWarn) + "ignoring a stale daemon logout marker: a settled session is signed in";
  const std::string damaged = std::string(kWarn) + "daemon logout marker damaged; treating the logout as owed";
  // One start: arrange fills an empty store, the manager is built once, and the other fields say
  // what must then hold in memory, in the log and on disk.
  struct Row {
    std::string name;
    std::function<void(const StartHome&)> arrange;
    bool has_session;
    Flags flags;
    std::vector<std::string> warnings;
    std::optional<std::string> daemon_marker;  // its plaintext afterwards; none: no file
    bool cli_marker = false;
  };
  // The rows capture this helper and the next one by reference, so both have to be declared before
  // the table and live until the loop has run.
  const auto signed_in = [](const StartHome& home) {
    home.write_session(consistent_session());
    home.write_install(kEpoch);
  };
  // The session names an epoch but no install file is there to confirm it, so this alone is enough
  // to be fenced out. Rows that add an install file show which contents fail to lift that.
  const auto fenced = [](const StartHome& home) { home.write_session(consistent_session()); };
  // Files are damaged at two levels. home.write stores bad plaintext in a proper secret-store
  // file, while write_text puts raw bytes where such a file belongs. For session.bin the two give
  // different warnings but the same flags: unreadable, with a daemon logout owed and no marker
  // written.
  const std::vector<Row> rows = {
      {"nothing on disk", [](const StartHome&) {}, false, {}, {}, std::nullopt},
      {"the session with its fence", signed_in, true, {}, {}, std::nullopt},
      {"a daemon marker beside a settled session",
       [&](const StartHome& home) {
         signed_in(home);
         home.write(kDaemonLogoutMarkerFileName, "1");
       },
       true, {}, {stale}, std::nullopt},
      {"auth-install.bin missing", fenced, true, kFenced, {}, "1"},
      {"auth-install.bin without an epoch",
       [&](const StartHome& home) {
         fenced(home);
         home.write_install("");
       },
       true, kFenced, {}, "1"},
      {"auth-install.bin with another epoch",
       [&](const StartHome& home) {
         fenced(home);
         home.write_install(kOtherEpoch);
       },
       true, kFenced, {}, "1"},
      {"auth-install.bin damaged",
       [&](const StartHome& home) {
         fenced(home);
         home.write(kInstallFileName, "{");
       },
       true, kFenced, {}, "1"},
      {"the fence equal, the principal pending",
       [](const StartHome& home) {
         // The epoch matches here, so the pending principal is the only reason left for the fence.
         home.write_session(pending_session());
         home.write_install(kEpoch);
       },
       true, kFenced, {}, "1"},
      {"a fenced session beside a damaged daemon marker",
       [&](const StartHome& home) {
         fenced(home);
         // Only "1" is a well-formed marker. "0" does not mean that nothing is owed: the logout
         // counts as owed, a warning is logged, and the file keeps its "0" and is not rewritten.
         home.write(kDaemonLogoutMarkerFileName, "0");
       },
       true, kFenced, {damaged}, "0"},
      {"a fenced session with the command-line marker, a daemon marker beside it",
       [&](const StartHome& home) {
         // The command-line marker changes the outcome of a fenced session: the sign-out stays
         // owed and fenced, but signout_requested and daemon_logout_owed stay false and cli_owed
         // is set. The daemon marker beside it is then stale and is removed, where a fenced
         // session without the command-line marker would have kept or gained one.
         fenced(home);
         home.write(kCliLogoutMarkerFileName, "1");
         home.write(kDaemonLogoutMarkerFileName, "1");
       },
       true, {true, true, false, false, false, true}, {stale}, std::nullopt, true},
      {"a fenced session with the command-line marker alone",
       [&](const StartHome& home) {
         fenced(home);
         home.write(kCliLogoutMarkerFileName, "1");
       },
       true, {true, true, false, false, false, true}, {}, std::nullopt, true},
      {"a command-line marker that cannot be read, beside a settled session",
       [&](const StartHome& home) {
         signed_in(home);
         // Raw text, so the marker cannot be decoded. It still sets cli_owed and stays on disk,
         // but it does not fence the settled session.
         write_text(home.store() / kCliLogoutMarkerFileName, "1");
       },
       true, {.cli_owed = true}, {}, std::nullopt, true},
      {"the command-line marker without a session",
       [](const StartHome& home) { home.write(kCliLogoutMarkerFileName, "1"); }, false, {}, {}, std::nullopt},
      {"a daemon marker of \"0\" without a session",
       [](const StartHome& home) { home.write(kDaemonLogoutMarkerFileName, "0"); }, false,
       {.daemon_logout_owed = true}, {damaged}, "0"},
      {"a daemon marker of \"11\" without a session",
       [](const StartHome& home) { home.write(kDaemonLogoutMarkerFileName, "11"); }, false,
       {.daemon_logout_owed = true}, {damaged}, "11"},
      {"a daemon marker of \"1\" without a session",
       [](const StartHome& home) { home.write(kDaemonLogoutMarkerFileName, "1"); }, false,
       {.daemon_logout_owed = true}, {}, "1"},
      {"session.bin not a secret-store file",
       [](const StartHome& home) { write_text(home.store() / kSession, "{}"); }, false,
       {.daemon_logout_owed = true, .session_unreadable = true},
       {std::string(kWarn) + "cannot read the session file: not an Vorn secret store file; Events principal is "
                             "unknown"},
       std::nullopt},
      {"a store file holding \"{\"", [](const StartHome& home) { home.write(kSession, "{"); }, false,
       {.daemon_logout_owed = true, .session_unreadable = true},
       {std::string(kWarn) + "session file unreadable; Events principal is unknown"}, std::nullopt},
      {"a session whose e-mail differs from its grant's",
       [](const StartHome& home) {
         // The record can be parsed and its fence would match, but its e-mail contradicts its own
         // grant. It is not loaded and counts as unreadable, not as fenced.
         cloud::SessionFile file = consistent_session();
         file.email = "bob@example.com";
         home.write_session(file);
         home.write_install(kEpoch);
       },
       false, {.daemon_logout_owed = true, .session_unreadable = true},
       {std::string(kWarn) + "session file has unsupported version 2; ignoring it"}, std::nullopt},
      {"a v 1 session without a native part",
       [](const StartHome& home) { home.write_session(password_session(false)); }, true, {}, {}, std::nullopt},
      {"a v 1 session marked signed out",
       [](const StartHome& home) { home.write_session(password_session(true)); }, true, kFenced, {}, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, because a start may write or remove markers and would otherwise
    // change what the next row finds.
    StartHome home;
    row.arrange(home);
    // Taken after arrange and before the start, so the comparison at the end shows only what
    // construction did. The log capture begins here too, which keeps messages of the arranging
    // writes out of it.
    const std::vector<std::string> before = home.names();
    const CapturedLog log;
    const auto manager = home.start();

    EXPECT_EQ(manager->has_session(), row.has_session);
    EXPECT_EQ(flags_of(*manager), row.flags);
    EXPECT_THAT(log.lines(), ElementsAreArray(row.warnings));
    EXPECT_EQ(home.plaintext(kDaemonLogoutMarkerFileName), row.daemon_marker);
    // Existence is checked and not the plaintext, because one row keeps a marker that cannot be
    // decoded.
    EXPECT_EQ(fs::exists(home.store() / kCliLogoutMarkerFileName), row.cli_marker);
    {
      const auto state = manager->lock_state();
      // handover is an optional, and an empty one is unequal to any value. This therefore demands
      // that a state is present and has its defaults.
      EXPECT_EQ(state->handover, DaemonHandoverState{});
      EXPECT_FALSE(state->adoption_mark || state->fence_bump_failed);
    }
    EXPECT_FALSE(manager->persistence_failed().load());
    // Construction writes nothing but daemon-logout-owed.bin.
    std::vector<std::string> after = home.names();
    // The daemon marker may appear, stay or go, and its content was checked above, so its name is
    // left out of both lists. The command-line marker is left out of the expected list only where
    // the row says it is removed, as for the marker without a session.
    std::erase(after, std::string(kDaemonLogoutMarkerFileName));
    std::vector<std::string> expected = before;
    std::erase(expected, std::string(kDaemonLogoutMarkerFileName));
    if (!row.cli_marker) std::erase(expected, std::string(kCliLogoutMarkerFileName));
    EXPECT_EQ(after, expected);
  }
}

TEST(SessionManagerStart, a_loaded_session_is_the_record_on_disk) {
  StartHome home;
  home.write_session(consistent_session());
  home.write_install(kEpoch);
  const auto manager = home.start();
  EXPECT_EQ(manager->lock_state()->session, consistent_session());
}

TEST(SessionManagerStart, a_daemon_marker_that_cannot_be_read_or_written_is_owed_all_the_same) {
  {
    StartHome home;
    // Raw text makes the marker unreadable. read_text has to be used to check it afterwards, since
    // plaintext() would give none for it whether it was kept or lost.
    write_text(home.store() / kDaemonLogoutMarkerFileName, "1");
    const CapturedLog log;
    const auto manager = home.start();
    EXPECT_THAT(log.lines(), ElementsAre(std::string(kWarn) +
                                         "cannot read the daemon logout marker: not an Vorn secret store file; "
                                         "treating it as owed"));
    EXPECT_TRUE(manager->lock_state()->daemon_logout_owed);
    EXPECT_EQ(read_text(home.store() / kDaemonLogoutMarkerFileName), "1") << "kept as it was";
  }
  StartHome home;
  home.write_session(consistent_session());
  auto ops = std::make_shared<test::CountingOps>();
  ops->fail_write = "disk full";
  // Limits the injected failure to the marker. The flags in memory must come out as for a
  // successful write: the failure costs the file and adds a warning, but the logout stays owed.
  ops->fail_only = std::string(kDaemonLogoutMarkerFileName);
  const CapturedLog log;
  const auto manager = home.start(ops);
  EXPECT_THAT(log.lines(), ElementsAre(std::string(kWarn) + "cannot persist the daemon logout marker: disk full"));
  EXPECT_EQ(flags_of(*manager), kFenced);
  EXPECT_FALSE(fs::exists(home.store() / kDaemonLogoutMarkerFileName));
}

TEST(SessionManagerStart, pins_the_device_id_of_identity_bin) {
  StartHome home;
  // Three starts over one folder: no pin file, a valid one, a damaged one. Damage gives none, as
  // absence does, so a value from the earlier start must not carry over.
  EXPECT_EQ(home.start()->parts().pinned_device_id, std::nullopt);
  const device::DevicePin pin{2, "QWERTYUIOPASDFGHJKLZXCVBNM",
                              "4635dc6f45246fe97fdaef40ad884bf92bba1dc3db92794e162afa7219c6912f",
                              "0123456789abcdef0123456789abcdef", "2024-02-29T11:00:00Z", "uid:1000"};
  ASSERT_TRUE(device::write_app_device_pin(device::make_secret_store(home.store()), pin));
  EXPECT_EQ(home.start()->parts().pinned_device_id, "QWERTYUIOPASDFGHJKLZXCVBNM");
  write_text(home.store() / device::kDevicePinFileName, "damaged");
  const CapturedLog log;
  EXPECT_EQ(home.start()->parts().pinned_device_id, std::nullopt);
  EXPECT_THAT(log.lines(), IsEmpty()) << "an unreadable pin is not reported";
}

TEST(SessionManagerStart, the_client_uses_the_origin_without_its_trailing_slashes) {
  StartHome home;
  // Two slashes, to show that the whole run is stripped and not just the last one. The stripped
  // origin has to reach both the manager's own parts and its client.
  const auto manager = home.start(nullptr, "https://127.0.0.1:4433//");
  EXPECT_EQ(manager->parts().base_url, "https://127.0.0.1:4433");
  EXPECT_EQ(manager->parts().cloud_client->base(), "https://127.0.0.1:4433");
  // The version is spelt out in these expectations, so a change of the application's version has
  // to be made here as well.
  EXPECT_EQ(manager->parts().user_agent, "VornDesktop/0.3.21 (linux)");
  EXPECT_EQ(manager->parts().cloud_client->user_agent(), "VornDesktop/0.3.21 (linux)");
  EXPECT_EQ(manager->parts().app_version, "0.3.21");
  EXPECT_EQ(manager->parts().home, home.store());
  EXPECT_EQ(manager->device_folder(), home.store()) << "no daemon device folder given";
  EXPECT_EQ(sync_vault_state(*manager->sync_vault()), (SyncVaultStatus{kVaultNotLoaded, VaultState::locked}));
}

TEST(BuiltinAccountService, the_test_origin_replaces_the_configured_one_and_the_seam_replaces_both) {
  {
    const ScopedEnv unset("VORN_TEST_ACCOUNT_SERVICE", nullptr);
    EXPECT_EQ(cloud::builtin_account_service(), VORN_ACCOUNT_SERVICE);
    // An empty variable counts as unset. The inner block restores the environment before the next
    // value is set.
    const ScopedEnv empty("VORN_TEST_ACCOUNT_SERVICE", "");
    EXPECT_EQ(cloud::builtin_account_service(), VORN_ACCOUNT_SERVICE);
  }
  const ScopedEnv set("VORN_TEST_ACCOUNT_SERVICE", "https://127.0.0.1:4433");
  EXPECT_EQ(cloud::builtin_account_service(), "https://127.0.0.1:4433");
  // The override belongs to no scoped object, so it has to be taken back by hand with nullopt.
  // Left in place, it would still win over the variable in later tests of the same process.
  cloud::set_builtin_account_service_for_tests("https://elsewhere.example");
  EXPECT_EQ(cloud::builtin_account_service(), "https://elsewhere.example");
  cloud::set_builtin_account_service_for_tests(std::nullopt);
  EXPECT_EQ(cloud::builtin_account_service(), "https://127.0.0.1:4433");
}

// A manager started over an empty store, its state then set by the test.
class Accessors : public ::testing::Test {
 protected:
  // The order of these members matters: home.start(ops) needs the two before it, and the manager
  // is destroyed first, while the store folder and the io_context still exist.
  std::shared_ptr<test::CountingOps> ops = std::make_shared<test::CountingOps>();
  StartHome home;
  std::shared_ptr<SessionManager> manager = home.start(ops);

  // Sets the session in memory only and writes no session.bin or install file. The temporary state
  // guard ends with the statement, so the accessor called next does not run under it.
  void sign_in(cloud::SessionFile file = consistent_session()) { manager->lock_state()->session = std::move(file); }
};

TEST_F(Accessors, online_and_the_last_error_are_stored_together) {
  // The first call leaves an error behind so that the second one has something to drop.
  manager->set_online(false, "auth.native.unavailable");
  manager->set_online(true, std::nullopt);
  {
    const auto state = manager->lock_state();
    EXPECT_TRUE(state->online);
    EXPECT_EQ(state->last_error, std::nullopt) << "the previous error dropped";
  }
  manager->set_online(false, "network");
  const auto state = manager->lock_state();
  EXPECT_FALSE(state->online);
  EXPECT_EQ(state->last_error, "network");
}

TEST_F(Accessors, the_workspace_id_is_the_sessions_own) {
  EXPECT_EQ(manager->workspace_id(), std::nullopt) << "signed out";
  sign_in();
  EXPECT_EQ(manager->workspace_id(), fixture::kSessionWorkspaceId);
  manager->lock_state()->session->workspace.reset();
  EXPECT_EQ(manager->workspace_id(), std::nullopt);
}

TEST_F(Accessors, the_daemon_grant_is_given_only_from_a_trusted_session_not_being_signed_out) {
  // A session that would be given out, so each refusal below comes from the single thing its case
  // changes. The same record is accepted at the end, which proves that the refusals are not due to
  // the fixture.
  const auto with_grant = [] {
    cloud::SessionFile file = consistent_session();
    file.daemon_refresh = SecretText("ZGLrdF7zMLgsKI69");
    return file;
  };
  struct Case {
    std::string name;
    std::function<void(SessionManager&)> arrange;
  };
  const std::vector<Case> refused = {
      {"signout_requested", [](SessionManager& m) { m.lock_state()->signout_requested = true; }},
      {"signout_owed", [](SessionManager& m) { m.lock_state()->signout_owed = true; }},
      {"persistence_failed", [](SessionManager& m) { m.persistence_failed().store(true); }},
      {"fence_bump_failed", [](SessionManager& m) { m.lock_state()->fence_bump_failed = true; }},
      {"session_unreadable", [](SessionManager& m) { m.lock_state()->session_unreadable = true; }},
      {"no session", [](SessionManager& m) { m.lock_state()->session.reset(); }},
      {"no grant", [](SessionManager& m) { m.lock_state()->session->daemon_refresh.reset(); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager, because a flag set by one case would make the next one be
    // refused for the wrong reason.
    StartHome each;
    const auto m = each.start();
    m->lock_state()->session = with_grant();
    c.arrange(*m);
    EXPECT_EQ(m->daemon_refresh_grant(), std::nullopt);
  }
  sign_in(with_grant());
  const std::optional<SecretText> grant = manager->daemon_refresh_grant();
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->view(), "ZGLrdF7zMLgsKI69");
  // Replaces the session's grant after the copy was taken; a returned view into the session would
  // show the new value or dangle.
  manager->lock_state()->session->daemon_refresh = SecretText("b3RoZXI");
  EXPECT_EQ(grant->view(), "ZGLrdF7zMLgsKI69") << "a copy, not the session's own";
}

TEST_F(Accessors, arming_the_adoption_starts_the_handover_again_keeping_its_session_value) {
  // Each field is moved off its default, so a reset that misses one shows up in the comparison
  // below.
  DaemonHandoverState observed;
  observed.session = HandoverSession::handed_over;
  observed.device_id_match = true;
  observed.daemon_device_id = std::string(kDevice.device_id);
  observed.grant_ready = true;
  observed.sync_ready = true;
  observed.generation = 4;
  {
    auto state = manager->lock_state();
    state->handover = observed;
    state->adoption_mark = 3;
  }
  // With no session the mark goes from 3 to none, the argument 7 is not stored, and the change
  // counter stays 0, so a call that arms nothing does not count as a change.
  manager->arm_adoption(7);
  {
    const auto state = manager->lock_state();
    EXPECT_EQ(state->adoption_mark, std::nullopt) << "without a session only the mark is cleared";
    EXPECT_EQ(state->handover, observed);
    EXPECT_EQ(state->change_counter, 0U);
  }

  sign_in();
  manager->arm_adoption(7);
  {
    const auto state = manager->lock_state();
    // Everything but session falls back to its default: the generation goes from 4 to its initial
    // value and the ready flags are dropped, while handed_over survives. The mark becomes 7 and
    // the counter goes from 0 to 1.
    DaemonHandoverState reset;
    reset.session = HandoverSession::handed_over;
    EXPECT_EQ(state->handover, reset);
    EXPECT_EQ(state->adoption_mark, 7U);
    EXPECT_EQ(state->change_counter, 1U);
  }
  manager->lock_state()->handover.reset();
  manager->arm_adoption(8);
  const auto state = manager->lock_state();
  EXPECT_EQ(state->handover, DaemonHandoverState{}) << "an empty state starts again as none";
  EXPECT_EQ(state->adoption_mark, 8U);
  EXPECT_EQ(state->change_counter, 2U);
}

TEST_F(Accessors, a_session_is_delivered_only_when_usable_trusted_and_not_refused) {
  struct Case {
    std::string name;
    std::function<void(SessionManager&)> arrange;
    bool allowed;
  };
  // Returns an arrange function for one hand-over value. The value is captured by copy because the
  // parameter is gone by the time the case runs.
  const auto handover = [](HandoverSession value) {
    return [value](SessionManager& m) {
      DaemonHandoverState state;
      state.session = value;
      m.lock_state()->handover = state;
    };
  };
  const std::vector<Case> cases = {
      {"a usable password session", [](SessionManager&) {}, true},
      {"an empty hand-over state", [](SessionManager& m) { m.lock_state()->handover.reset(); }, true},
      {"pending", handover(HandoverSession::pending), true},
      {"handed over", handover(HandoverSession::handed_over), true},
      {"rejected", handover(HandoverSession::rejected), false},
      {"signout_requested", [](SessionManager& m) { m.lock_state()->signout_requested = true; }, false},
      {"workspace_rebind_pending",
       [](SessionManager& m) { m.lock_state()->session->workspace_rebind_pending = true; }, false},
      {"persistence_failed", [](SessionManager& m) { m.persistence_failed().store(true); }, false},
      {"fence_bump_failed", [](SessionManager& m) { m.lock_state()->fence_bump_failed = true; }, false},
      {"session_unreadable", [](SessionManager& m) { m.lock_state()->session_unreadable = true; }, false},
      {"no session", [](SessionManager& m) { m.lock_state()->session.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartHome each;
    const auto m = each.start();
    // A password session has no fence, so no install file is needed and each result depends on the
    // case alone. A native session would also have its fence checked against the store.
    m->lock_state()->session = password_session(false);
    c.arrange(*m);
    EXPECT_EQ(m->can_deliver_session(), c.allowed);
  }
}

TEST_F(Accessors, a_rejected_handover_refuses_delivery_until_it_is_reset) {
  sign_in(password_session(false));
  EXPECT_TRUE(manager->can_deliver_session());
  manager->reset_handover(HandoverSession::rejected);
  EXPECT_FALSE(manager->can_deliver_session());
  // arm_adoption keeps the session value, here rejected, so a new adoption does not lift the
  // refusal. Only the explicit reset to pending does.
  manager->arm_adoption(3);
  EXPECT_FALSE(manager->can_deliver_session()) << "arming keeps the refusal";
  manager->reset_handover(HandoverSession::pending);
  EXPECT_TRUE(manager->can_deliver_session());
}

TEST_F(Accessors, a_native_session_whose_fence_no_longer_matches_is_not_delivered) {
  home.write_session(consistent_session());
  home.write_install(kEpoch);
  // The fixture's own manager was built while the store was still empty, so a second one has to be
  // started to load these files.
  const auto started = home.start();
  ASSERT_TRUE(started->has_session());
  EXPECT_TRUE(started->can_deliver_session());
  // Rewritten after the start and without telling the manager. The answer changes from true to
  // false, so the fence is compared with the file at the time of the call and not remembered from
  // start-up.
  home.write_install(kOtherEpoch);
  EXPECT_FALSE(started->can_deliver_session());
}

TEST_F(Accessors, only_a_consistent_record_is_stored_and_a_failed_write_latches) {
  home.write_session(consistent_session());
  // The raw bytes, kept to show that neither the refused record nor the failed write touches the
  // file.
  const std::string before = read_text(home.store() / kSession);
  cloud::SessionFile inconsistent = consistent_session();
  inconsistent.email = "bob@example.com";
  // An inconsistent record is turned down as InvalidProof and does not set the latch; a failed
  // write gives Unavailable and does. The latch therefore tells of storage trouble and not of bad
  // input.
  EXPECT_EQ(manager->persist_if_consistent(inconsistent), fail(NativeErrorCode::InvalidProof));
  EXPECT_EQ(read_text(home.store() / kSession), before);
  EXPECT_FALSE(manager->persistence_failed().load());

  cloud::SessionFile changed = consistent_session();
  changed.suspended_at = "2024-02-29T11:30:00Z";
  ops->fail_write = "disk full";
  EXPECT_EQ(manager->persist_if_consistent(changed), fail(NativeErrorCode::Unavailable));
  EXPECT_EQ(read_text(home.store() / kSession), before);
  EXPECT_TRUE(manager->persistence_failed().load());

  // The retry succeeds and the file holds the new record, yet the latch stays set. With it set,
  // the manager goes on refusing to deliver the session or the daemon grant.
  ops->fail_write.reset();
  ASSERT_TRUE(manager->persist_if_consistent(changed));
  EXPECT_EQ(home.plaintext(kSession), std::string(changed.serialize().view()));
  EXPECT_TRUE(manager->persistence_failed().load()) << "stays latched";
}

TEST_F(Accessors, the_markers_are_written_and_removed_with_the_systems_error) {
  persist_daemon_logout_marker(*manager);
  EXPECT_EQ(home.plaintext(kDaemonLogoutMarkerFileName), "1");
  EXPECT_TRUE(remove_daemon_logout_marker(home.store()));
  EXPECT_FALSE(fs::exists(home.store() / kDaemonLogoutMarkerFileName));
  // The second removal finds no file and passes on ENOENT, so a caller that accepts an absent
  // marker has to allow for that error itself.
  EXPECT_EQ(remove_daemon_logout_marker(home.store()), fail(vorn::platform::OsError{ENOENT}));

  ops->fail_write = "disk full";
  const CapturedLog log;
  persist_daemon_logout_marker(*manager);
  EXPECT_THAT(log.lines(), ElementsAre(std::string(kWarn) + "cannot persist the daemon logout marker: disk full"));
  EXPECT_FALSE(fs::exists(home.store() / kDaemonLogoutMarkerFileName));
  EXPECT_FALSE(manager->lock_state()->daemon_logout_owed) << "the flag is the caller's";
}

TEST_F(Accessors, clearing_the_command_line_marker_clears_the_flag_whatever_the_removal_gives) {
  home.write(kCliLogoutMarkerFileName, "1");
  manager->cli_logout_signout_owed().store(true);
  EXPECT_TRUE(manager->clear_cli_logout_marker());
  EXPECT_FALSE(manager->cli_logout_signout_owed().load());
  EXPECT_FALSE(fs::exists(home.store() / kCliLogoutMarkerFileName));

  // The file is already gone, so the removal fails with ENOENT and the flag must still be cleared.
  manager->cli_logout_signout_owed().store(true);
  EXPECT_EQ(manager->clear_cli_logout_marker(), fail(vorn::platform::OsError{ENOENT}));
  EXPECT_FALSE(manager->cli_logout_signout_owed().load());

  // A directory in the marker's place cannot be unlinked, which Linux reports as EISDIR. This
  // shows the flag being cleared even when something of that name stays on disk.
  fs::create_directory(home.store() / kCliLogoutMarkerFileName);
  manager->cli_logout_signout_owed().store(true);
  EXPECT_EQ(manager->clear_cli_logout_marker(), fail(vorn::platform::OsError{EISDIR}));
  EXPECT_FALSE(manager->cli_logout_signout_owed().load());
  EXPECT_TRUE(fs::is_directory(home.store() / kCliLogoutMarkerFileName));
}

TEST(SessionMatchesIdentity, compares_the_daemons_device_key_and_workspace_with_the_desktops) {
  constexpr std::string_view kWorkspace = fixture::kSessionWorkspaceId;
  // Builds a status whose three ids equal the desktop's, so a case differs only in the state or in
  // the one value it replaces.
  const auto status = [&](std::string state) {
    native_transport::DaemonSessionStatus s;
    s.state = std::move(state);
    s.device_id = std::string(kDevice.device_id);
    s.sign_pub = std::string(kDevice.sign_pub);
    s.workspace_id = std::string(kWorkspace);
    return s;
  };
  using Ids = std::optional<std::string_view>;
  struct Case {
    std::string name;
    native_transport::DaemonSessionStatus status;
    Ids device, key, workspace;
    IdentityMatch expected;
  };
  // Takes a pointer to the optional field to clear, so the three cases of a missing daemon id
  // share one helper.
  const auto without = [&](std::optional<std::string> native_transport::DaemonSessionStatus::*field) {
    native_transport::DaemonSessionStatus s = status("active");
    (s.*field).reset();
    return s;
  };
  // The right id with one character more, which a comparison by prefix would accept. The cases
  // hold views of this string, so it has to outlive them.
  const std::string longer = std::string(kDevice.device_id) + "A";
  // The cases fix an order of decisions: a signed-out state wins even when each id matches, an
  // absent or empty id gives unknown, and differs needs a real value on both sides.
  const std::vector<Case> cases = {
      {"signed out, every id equal", status("signed_out"), kDevice.device_id, kDevice.sign_pub, kWorkspace,
       IdentityMatch::signed_out},
      {"all equal", status("active"), kDevice.device_id, kDevice.sign_pub, kWorkspace, IdentityMatch::aligned},
      {"the given workspace id absent", status("active"), kDevice.device_id, kDevice.sign_pub, std::nullopt,
       IdentityMatch::unknown},
      {"the given device id absent", status("active"), std::nullopt, kDevice.sign_pub, kWorkspace,
       IdentityMatch::unknown},
      {"the given key absent", status("active"), kDevice.device_id, std::nullopt, kWorkspace, IdentityMatch::unknown},
      {"an empty given workspace id", status("active"), kDevice.device_id, kDevice.sign_pub, "",
       IdentityMatch::unknown},
      {"the daemon's device id missing", without(&native_transport::DaemonSessionStatus::device_id),
       kDevice.device_id, kDevice.sign_pub, kWorkspace, IdentityMatch::unknown},
      {"the daemon's sign_pub missing", without(&native_transport::DaemonSessionStatus::sign_pub),
       kDevice.device_id, kDevice.sign_pub, kWorkspace, IdentityMatch::unknown},
      {"the daemon's workspace missing", without(&native_transport::DaemonSessionStatus::workspace_id),
       kDevice.device_id, kDevice.sign_pub, kWorkspace, IdentityMatch::unknown},
      {"another sign_pub", status("active"), kDevice.device_id, "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
       kWorkspace, IdentityMatch::differs},
      {"a longer device id", status("active"), longer, kDevice.sign_pub, kWorkspace, IdentityMatch::differs},
      {"another workspace", status("active"), kDevice.device_id, kDevice.sign_pub,
       "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a", IdentityMatch::differs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_matches_identity(c.status, c.device, c.key, c.workspace), c.expected);
  }
  // An empty workspace id from the daemon counts as missing, as an empty one from the desktop
  // does. Compared as plain text it would give differs.
  native_transport::DaemonSessionStatus empty_daemon = status("active");
  empty_daemon.workspace_id = "";
  EXPECT_EQ(session_matches_identity(empty_daemon, kDevice.device_id, kDevice.sign_pub, kWorkspace),
            IdentityMatch::unknown);
}

}  // namespace
}  // namespace vorn::desktop::session
