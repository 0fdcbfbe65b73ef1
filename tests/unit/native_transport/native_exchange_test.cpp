// The native exchanges end to end: the daemon test program serving a home of its
// own (set up, its device set), adopted by the Supervisor through the real
// connector, the release proof from the release server stand-in naming this test
// program as the desktop executable, and a session manager double on the same home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/adopted_runtime.hpp"
#include "capture_log.hpp"
#include "child_process.hpp"
#include "daemon_homes.hpp"
#include "home/record_writer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "native_peer_support.hpp"
#include "handover_desktop.hpp"
#include "api/api_client.hpp"
#include "framework/app.hpp"
#include "framework/core.hpp"
#include "lib/signin_environment.hpp"
#include "signin/signin_state.hpp"
#include "signin/task.hpp"
#include "native_transport/native_host.hpp"
#include "signin/handover.hpp"
#include "records/device.hpp"
#include "release_files.hpp"
#include "run_task.hpp"
#include "session_double.hpp"
#include "transport_log.hpp"
#include "supervision_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn::desktop;
using namespace vorn::desktop::native_transport;

// The two keys differ, A's for signing and E's for kx, so a mix-up of the fields would show.
const vorn::records::Device kDevice{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::string(43, 'A') + "=",
                                    std::string(43, 'E') + "=", std::string(64, 'c'), "linux", "0.3.21"};
const std::string kToken = std::string(32, '7') + std::string(32, 'c');
const std::string kBody = R"({"session":"ab"})";

// Bad JSON, an absent name and a value that is not text all give an empty string. Callers that
// need the value therefore check for empty and print the whole text when it is.
std::string member(const std::string& json, const std::string& name) {
  const auto value = vorn::json::parse_json_value(json);
  const auto* found = value ? value->find(name) : nullptr;
  return found && found->as_text() ? *found->as_text() : std::string();
}

// The homes, the environment and the payload, made before the Supervisor.
struct ExchangeHomes {
  // Members are built in the order written and destroyed in reverse. `homes` must stand before the
  // variables and paths taken from it, and the variables must be set before the Supervisor, whose
  // base class comes after this one.
  ScopedEnv key{"VORN_TEST_RUNTIME_RELEASE_KEY", daemon_release_key().public_key().c_str()};
  // Half a minute in this process, and `serve` gives the daemon the same two values, so a slow
  // machine does not run either side out of time in the middle of an exchange.
  ScopedEnv peer_window{"VORN_TEST_PEER_WINDOW_MS", "30000"};
  ScopedEnv request_window{"VORN_TEST_REQUEST_WINDOW_MS", "30000"};
  DaemonHomes homes{"vornd-native-exchange"};
  ScopedEnv home_env{"HOME", homes.temp.path().c_str()};
  ScopedEnv data_env{"XDG_DATA_HOME", homes.data.c_str()};
  ScopedEnv run_env{"XDG_RUNTIME_DIR", homes.run_dir.c_str()};
  PayloadFixture& payload = homes.payload("0.3.21");
  fs::path runtime_home = homes.temp.path() / "home";
  fs::path requests = homes.temp.path() / "requests.txt";
};

// The order of the bases matters: `ExchangeHomes` is complete before `SupervisionFixture` is
// constructed, and the latter is handed `runtime_home` from it.
class NativeExchange : public ::testing::Test,
                       public ExchangeHomes,
                       public SupervisionFixture,
                       public ServedRelease {
 protected:
  NativeExchange() : SupervisionFixture(runtime_home, std::make_shared<daemon::RuntimeConnector>()) {
    // `session` is a member of this class, so it exists by the time the body runs but not yet in
    // the base initialisers. Registering it under the `SessionManager` type is what lets the host
    // find the double.
    session->device = runtime_home / "device";
    objects.manage<SessionManager>(session);
  }
  // The hook is global to the process and one test's hook points at its fixture. Clearing it here,
  // even after a failed assertion, keeps later tests from calling into a destroyed object.
  ~NativeExchange() override { set_before_native_delivery_for_tests(nullptr); }

  void SetUp() override {
    ASSERT_TRUE(server.ready());
    // The release has to name the hash of the running executable as the desktop's, so the hash is
    // taken from the file behind this process and not from a constant.
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    served = make_desktop_release(daemon_release_key(), payload.manifest(), file_sha256_hex(exe));
    serve_all();
    // The set-up makes the home and reports its install id, which the tests later expect from the
    // pairing. The token record is written afterwards, into the home that now exists.
    const auto set_up = homes.setup(payload, runtime_home);
    install_id = member(set_up, "installId");
    ASSERT_FALSE(install_id.empty()) << set_up;
    ASSERT_TRUE(vorn::home::write_token_record(runtime_home.string(), kToken + "\n"));
  }

  // The daemon serving the home with its device set, adopted and running.
  // `routes` is the scenario's "routes" array, when given.
  void serve(std::vector<std::string> env = {}, const vorn::records::Device& device = kDevice,
             const std::string& routes = "") {
    const fs::path scenario = homes.temp.path() / "scenario.json";
    // `routes` is placed in the text as raw JSON. Without it the scenario holds just the `record`
    // path, the file in which the tests later look for the requests the daemon received.
    write_text(scenario, R"({"record":")" + requests.string() + "\"" +
                             (routes.empty() ? std::string() : R"(,"routes":)" + routes) + "}");
    env.push_back("VORND_TEST_SCENARIO=" + scenario.string());
    env.push_back("VORN_TEST_PEER_WINDOW_MS=30000");
    env.push_back("VORN_TEST_REQUEST_WINDOW_MS=30000");
    daemon_process = homes.start(payload, {"serve", R"({"home":")" + runtime_home.string() + R"("})", "127.0.0.1"}, env);
    // The daemon's first line is JSON with its generation, and the second must be something other
    // than 0. The lines are read in that order, before any operation is sent, so that `op` does
    // not take one of them for an answer.
    const auto prepared = daemon_process->wait_for("").value_or("(no output)");
    generation = member(prepared, "generation");
    ASSERT_FALSE(generation.empty()) << prepared;
    ASSERT_NE(daemon_process->wait_for("").value_or("0"), "0");
    // The device is set before the adoption, so no exchange can meet a daemon that has none.
    ASSERT_EQ(op("runtimeSetDevice " + device.to_json()), "null");
    auto adopted = supervisor->discovery()->adopt_runtime(runtime_home);
    ASSERT_TRUE(adopted) << adopted.error();
    // The adopted runtime is stored before the running status is published, so whoever reacts to
    // that status finds the runtime in place. The address and the pid are taken from the same
    // runtime, and the state returned shows that the publication was accepted.
    supervisor->lock_state()->adopted = *adopted;
    daemon::DaemonStatus running = status_of(daemon::DaemonState::running, (*adopted)->base_url());
    running.version = "0.3.21";
    running.pid = (*adopted)->pid();
    ASSERT_EQ(supervisor->publish_status(running).state, daemon::DaemonState::running);
  }

  // The daemon's answer to an operation, passing over its connection lines.
  std::string op(const std::string& line) {
    EXPECT_TRUE(daemon_process->send(line));
    // Connection lines can arrive between an operation and its answer, so they are skipped until
    // another line comes. The end of the output gives a text that matches no expected answer,
    // which fails the caller's comparison instead of looping for good.
    for (;;) {
      auto next = daemon_process->wait_for("");
      if (!next) return "(no output)";
      if (!next->starts_with("registered ") && !next->starts_with("permitted ")) return *next;
    }
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(io, std::move(task));
  }
  vorn::Result<vorn::SecretBytes, NativeErrorCode> exchange(std::string install, NativeTargetDevice device,
                                                            const std::string& body = kBody) {
    return run(host.native_transport_run(std::move(install), std::move(device),
                                         vorn::SecretBytes(std::string_view(body))));
  }
  // The hash and the platform are the fields filled in. The exchange that succeeds below does so
  // with the others left at their defaults.
  [[nodiscard]] NativeTargetDevice expected_device() const {
    NativeTargetDevice device;
    device.hw_hash = kDevice.hw_hash;
    device.platform = NativePlatform::Linux;
    return device;
  }
  // The daemon's GUI peer sessions ("vorn-native-pair" threads as the kernel cuts them).
  [[nodiscard]] int peer_sessions() const {
    int count = 0;
    // With the error code given, a task folder that cannot be opened makes an empty range and a
    // count of 0, not an exception.
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(daemon_process->pid()) + "/task", ec)) {
      // Linux keeps 15 characters of a thread's name, so the 16 of `vorn-native-pair` lose their
      // last letter, and the `comm` file adds a newline.
      if (read_text(task.path() / "comm") == "vorn-native-pai\n") ++count;
    }
    return count;
  }
  [[nodiscard]] bool session_posted() const {
    // This searches the whole record for the path, so it holds once the daemon has recorded a
    // single delivery at any point in the test.
    return read_text(requests).find("/v1/licence/session") != std::string::npos;
  }

  std::shared_ptr<SessionDouble> session = std::make_shared<SessionDouble>();
  boost::asio::io_context io;
  // The host is given the address of `objects`, not its contents, so the session manager that the
  // constructor body registers afterwards can still be found.
  NativeHost host{{&objects, app().blocking, "0.3.21"}};
  std::string install_id;
  std::string generation;
  std::unique_ptr<ChildProcess> daemon_process;
  CapturedLog log;
};

TEST_F(NativeExchange, a_preflight_keeps_its_pairing_until_the_next_replaces_it_and_binds_the_install) {
  serve();
  ASSERT_TRUE(run(host.native_preflight()));
  EXPECT_EQ(peer_sessions(), 1);
  ASSERT_TRUE(run(host.native_preflight()));
  // The old session's thread ends in the daemon some time after the new link is made, so the count
  // may be 2 for a moment and has to be waited for.
  EXPECT_TRUE(eventually([&] { return peer_sessions() == 1; })) << "the first link's session ended";

  SessionFileContext files{runtime_home / "device"};
  fs::create_directories(files.folder);
  // No install id is passed here: the binding takes it from the pairing that the preflight kept,
  // so the preflight must come first.
  ASSERT_TRUE(host.bind_native_install(files));
  // The length is the id plus 3: two characters for `1` and its newline, and one for the newline
  // after the id. What follows in the file is left out of the comparison.
  EXPECT_EQ(read_text(files.folder / "auth-install.bin").substr(0, install_id.size() + 3), "1\n" + install_id + "\n");
}

TEST_F(NativeExchange, the_exchange_returns_the_daemons_reply_for_this_install_and_machine_only) {
  serve();
  const auto reply = exchange(install_id, expected_device());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->view(), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return peer_sessions() == 0; })) << "the exchange's link is closed";

  auto other_hash = expected_device();
  other_hash.hw_hash = std::string(64, 'd');
  auto windows = expected_device();
  windows.platform = NativePlatform::Windows;
  // Each entry differs from the accepted call in one point, the install, the hash or the platform,
  // so each of the three is shown to be compared.
  const std::vector<std::pair<std::string, NativeTargetDevice>> conflicts = {
      {"5d1e3c0a-7b2f-4e6d-8a9c-0f1e2d3c4b5a", expected_device()}, {install_id, other_hash}, {install_id, windows}};
  for (const auto& [install, device] : conflicts) {
    const auto refused = exchange(install, device);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NativeErrorCode::DeviceKeyConflict);
  }
  // One byte more than 16 KiB (16,384). The install and the device are right, so the refusal is
  // due to the size and is Unavailable, not a conflict.
  const auto too_long = exchange(install_id, expected_device(), std::string(16'385, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), NativeErrorCode::Unavailable);
}

TEST_F(NativeExchange, a_kx_conflict_refusal_gives_its_code_and_its_warning) {
  serve({"VORN_TEST_KX_CONFLICT=1"});
  const auto conflict = exchange(install_id, expected_device());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), NativeErrorCode::DeviceKxConflict);
  // The caller gets an error code of its own, while the daemon's status and code text go to the
  // log.
  EXPECT_THAT(log.lines(), ::testing::Contains(kWarn + "daemon answered 409 to the hand-over: code=device.kx_conflict"));
}

TEST_F(NativeExchange, a_refusal_without_a_code_is_logged_with_a_dash) {
  serve({"VORN_TEST_DENY_WITHOUT_CODE=1"});
  const auto denied = exchange(install_id, expected_device());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), NativeErrorCode::Unavailable);
  EXPECT_THAT(log.lines(), ::testing::Contains(kWarn + "daemon answered 403 to the hand-over: code=-"));
}

TEST_F(NativeExchange, a_daemon_device_out_of_form_is_unavailable_before_anything_is_sent) {
  serve();
  // Both devices break a form rule, capitals in the hash or 25 characters in the id, and are
  // otherwise the daemon's own.
  auto upper = kDevice;
  upper.hw_hash = std::string(64, 'C');
  auto short_id = kDevice;
  short_id.device_id.pop_back();
  for (const auto& device : {upper, short_id}) {
    SCOPED_TRACE(device.to_json());
    // The scripted acknowledgement carries the right install, generation and home, so the device
    // is the one thing in it that can be refused. It is scripted again for each device.
    const std::string ack =
        vorn::records::HelloAck{"vorn-gui-peer/v1", install_id, generation, runtime_home.string(), device}.to_json();
    ASSERT_EQ(op("scriptHelloAck " + ack), "scripted");
    const auto refused = exchange(install_id, expected_device());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NativeErrorCode::Unavailable);
  }
  EXPECT_FALSE(session_posted());
}

// The hook below captures nothing and reaches the running fixture through this pointer, which must
// be set before the hook is installed.
NativeExchange* g_republishing = nullptr;

TEST_F(NativeExchange, a_status_published_between_pairing_and_delivery_stops_the_delivery) {
  serve();
  g_republishing = this;
  // The hook publishes another state and then the former one again, so the status ends as it
  // began. A check that compared only the state before and after would miss it; the delivery must
  // stop because something was published in between.
  set_before_native_delivery_for_tests([] {
    const daemon::DaemonStatus current = g_republishing->supervisor->status();
    g_republishing->supervisor->publish_status(status_of(daemon::DaemonState::starting, current.base_url));
    g_republishing->supervisor->publish_status(current);
  });
  const auto exchanged = exchange(install_id, expected_device());
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error(), NativeErrorCode::Unavailable);
  EXPECT_FALSE(session_posted());
}

}  // namespace

// The hand-over end to end: the desktop's grant request to the account-service
// stand-in, the message through the native transport to the daemon test program,
// whose permitted route answers that it serves the session's account.
TEST_F(NativeExchange, a_hand_over_through_the_transport_delivers_the_keys_and_the_issued_daemon_grant) {
  // Set before the desktop is made, so state files looked up through this variable land in the
  // temporary folder.
  const ScopedEnv state_home{"XDG_STATE_HOME", (homes.temp.path() / "state").c_str()};
  vorn::desktop::test::HandoverDesktop desktop(homes.temp.path(), install_id);
  ASSERT_TRUE(desktop.ready());
  // The daemon is given the desktop's own id, keys and hash, because the exchange refuses a daemon
  // whose device is not the expected one.
  const vorn::records::Device daemon_device{desktop.device.device_id, desktop.device.sign_pub,
                                            desktop.device.kx_pub,    desktop.device.hw_hash,
                                            "linux",                  "0.3.21"};
  // This JSON becomes the text of a `body` member inside the scenario, so its quotes carry
  // backslashes that the outer parse takes away.
  const std::string reply = R"({\"state\":\"active\",\"account_id\":\")" + std::string(vorn::desktop::test::kSessionAccountId) + R"(\"})";
  serve({}, daemon_device,
        R"([{"method":"POST","path":"/v1/licence/session","permitted":true,"status":200,"body":")" + reply + R"("}])");
  // The hook joins the sign-in code to the real transport: it converts the device to the
  // transport's type and moves the message on, so the secret is not copied here.
  desktop.env->native_operation_hook = [this](const NativeInstallFile& install, const cloud::NativeTargetDevice& device,
                                              vorn::SecretBytes message) {
    return host.native_transport_run(std::string(install.install_id.view()), signin::native_target_of(device),
                                     std::move(message));
  };
  const std::uint64_t attempt = desktop.signin->next_attempt();
  const auto outcome = run(signin::hand_over_session(*desktop.env, *desktop.signin, *desktop.manager, attempt));
  EXPECT_EQ(outcome, signin::SigninOutcome(signin::SigninSuccess{}));

  std::optional<vorn::json::JsonValue> delivered;
  std::istringstream lines(read_text(requests));
  for (std::string line; std::getline(lines, line);) {
    // The record holds one JSON object per line. A delivery's body is text within that object and
    // is parsed a second time. If several lines match, the last one stands.
    const auto value = vorn::json::parse_json_value(line);
    const auto* path = value ? value->find("path") : nullptr;
    const auto* method = value ? value->find("method") : nullptr;
    if (path && path->as_text() && *path->as_text() == "/v1/licence/session" && method && method->as_text() &&
        *method->as_text() == "POST") {
      if (auto body = vorn::json::parse_json_value(member(line, "body"))) delivered = std::move(*body);
    }
  }
  ASSERT_TRUE(delivered.has_value()) << read_text(requests);
  const auto* keys = delivered->find("device_keys");
  ASSERT_NE(keys, nullptr);
  for (const std::string_view name : {"sign_priv", "kx_priv"}) {
    const auto* text = keys->find(name);
    ASSERT_TRUE(text && text->as_text()) << name;
    // 44 characters with padding at the end is the base64 form of a 32-byte private key.
    EXPECT_EQ(text->as_text()->size(), 44u);
    EXPECT_TRUE(text->as_text()->ends_with("="));
  }
  const auto* grant = delivered->find("native_grant");
  ASSERT_NE(grant, nullptr);
  // `member` reads from text, so the grant is written out as JSON again before its fields are
  // looked up.
  EXPECT_EQ(member(vorn::json::to_compact_text(*grant), "access"), vorn::desktop::test::kDaemonAccess);
  EXPECT_EQ(member(vorn::json::to_compact_text(*grant), "grant_id"), vorn::desktop::test::kSessionDaemonGrantId);
  // A hand-over that has been delivered must not stay pending, or it would be up for delivery
  // again.
  EXPECT_FALSE(desktop.manager->pending_handover().has_value());
}

// A whole sign-in as a new user meets it: no session and no install binding, the
// application's sign-in environment over the daemon test program adopted by the
// Supervisor, the account-service stand-in approving after two polls, and the
// browser opened by a recording `xdg-open` first on PATH. The application finds the
// real session manager where the set-up registers it, for the native host too.
TEST_F(NativeExchange, a_new_user_s_whole_sign_in_ends_signed_in_and_handed_over_to_the_daemon) {
  using namespace vorn::desktop::signin;
  const ScopedEnv state_home{"XDG_STATE_HOME", (homes.temp.path() / "state").c_str()};
  // The desktop keeps its files in the folder that the fixture's home uses for the device.
  vorn::desktop::test::HandoverDesktop desktop(homes.temp.path(), install_id, runtime_home / "device");
  ASSERT_TRUE(desktop.ready());
  const fs::path folder = desktop.manager->parts().home;
  // The session is held in memory and on disk, and both must go for the user to count as new. The
  // binding file is removed as well, so that the sign-in has to create it.
  desktop.manager->lock_state()->session.reset();
  fs::remove(folder / "session.bin");
  fs::remove(folder / "auth-install.bin");
  const vorn::records::Device daemon_device{desktop.device.device_id, desktop.device.sign_pub,
                                            desktop.device.kx_pub,    desktop.device.hw_hash,
                                            "linux",                  "0.3.21"};
  const std::string account = R"({\"state\":\"active\",\"account_id\":\")" +
                              std::string(vorn::desktop::test::kSessionAccountId) + R"(\"})";
  // Signed out until the session is delivered; then serving the account with the desktop's device.
  const std::string delivered = (homes.temp.path() / "delivered").string();
  const std::string active = R"({\"state\":\"active\",\"online\":true,\"account_id\":\")" +
                             std::string(vorn::desktop::test::kSessionAccountId) + R"(\",\"device_id\":\")" +
                             desktop.device.device_id + R"(\",\"sign_pub\":\")" + desktop.device.sign_pub +
                             R"(\",\"workspace\":{\"id\":\")" + std::string(vorn::desktop::test::kSessionWorkspaceId) +
                             R"(\"},\"capabilities\":[\"registered_kx_marker\"]})";
  // The first route applies once the `delivered` file exists, and the POST route creates that
  // file. The same GET thus answers signed out before the delivery and active after it. The
  // conditional route stands before the plain one for the same path.
  serve({}, daemon_device,
        R"([{"method":"GET","path":"/v1/licence","if_exists":")" + delivered + R"(","status":200,"body":")" + active +
            R"("},)"
            R"({"method":"GET","path":"/v1/licence","status":200,"body":"{\"state\":\"signed_out\",\"capabilities\":[\"registered_kx_marker\"]}"},)"
            R"({"method":"POST","path":"/v1/licence/session","permitted":true,"creates":")" + delivered +
            R"(","status":200,"body":")" + account + R"("}])");

  const fs::path bin = homes.temp.path() / "bin";
  fs::create_directory(bin);
  const fs::path opened = homes.temp.path() / "opened";
  // The script writes the number of arguments and then each argument, all followed by a bar, so
  // one address gives `1|address|`. It writes to a `.part` file and renames it, so a reader that
  // sees `opened` sees all of it.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " + opened.string() + ".part\nmv " +
                                   opened.string() + ".part " + opened.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The recording script's folder comes first, so it is found before an installed `xdg-open`. The
  // system folders stay for the `mv` it calls.
  const ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  const auto json_reply = [](std::string body) {
    return vorn::test::ScriptedReply{vorn::test::ScriptedReply::Kind::Answer, 200,
                                     {{"Content-Type", "application/json"}}, std::move(body)};
  };
  const std::string transaction = "5b0c1d2e-3f40-4a51-8b62-7c8d9e0fa1b2";
  auto created = json_reply(R"({"transaction_id":")" + transaction +
                            R"(","transaction_code":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",)"
                            R"("expires_at":"2030-01-01T00:00:00.000Z","user_code":"ABCDE-FGHJK"})");
  created.status = 201;
  desktop.server.script("POST", "/v1/auth/native/transactions", std::move(created));
  desktop.server.script_sequence("POST", "/v1/auth/native/poll",
                                 {json_reply(R"({"status":"pending"})"), json_reply(R"({"status":"pending"})"),
                                  json_reply(R"({"status":"approved"})")});
  vorn::SecretBytes grant;
  desktop.session_file().native->grant.serialize(grant);
  vorn::test::ScriptedReply redeemed;
  // The redemption id is made during the sign-in, so the reply is built from the request. The
  // searched text is 17 characters long and the 36 after it are the id. The transaction and the
  // grant are captured by value, since the reply is moved into the server.
  redeemed.body_of_request = [transaction, grant = std::string(grant.view())](const std::string& body) {
    const std::size_t at = body.find(R"("redemption_id":")");
    const std::string redemption = at == std::string::npos ? "" : body.substr(at + 17, 36);
    return R"({"protocol":"vorn-native-auth/v2","transaction_id":")" + transaction + R"(","redemption_id":")" +
           redemption + R"(","status":"active","grant":)" + grant + "}";
  };
  desktop.server.script("POST", "/v1/auth/native/redeem", std::move(redeemed));

  // The application's objects as the set-up registers them.
  auto core = std::make_shared<vorn::fw::detail::Core>();
  core->runtime = std::make_unique<vorn::fw::Runtime>(1, 1);
  const vorn::fw::AppHandle application{core};
  application.manage(supervisor);
  application.manage(std::make_shared<api::ApiClient>());
  // This host is separate from the fixture's `host` and looks in the application's objects, where
  // the real session manager is registered, not the double.
  application.manage(std::make_shared<NativeHost>(NativeHost::Parts{&application.objects(), app().blocking, "0.3.21"}));
  // Objects are registered by type, so the one manager is entered under both types by which it is
  // looked up. The same is done with `signin` below.
  application.manage<vorn::desktop::session::SessionManager>(desktop.manager);
  application.manage<SessionManager>(desktop.manager);
  const auto signin = std::make_shared<Signin>(vorn::desktop::make_app_signin_environment(application));
  application.manage<Signin>(signin);
  application.manage<vorn::desktop::session::SigninStatusReset>(signin);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SigninStatusKind> heard;
  // The listener is called while the sign-in task runs on another thread, so the list is guarded
  // by the mutex. The lock is released before the notification, so the woken test can take it at
  // once.
  signin->set_listener([&](const SigninStatus& status) {
    {
      const std::scoped_lock lock(mutex);
      if (heard.empty() || heard.back() != status.status) heard.push_back(status.status);  // repeats stored again
    }
    changed.notify_all();
  });

  spawn_signin_task(application, {signin->next_attempt(), true, false});
  {
    std::unique_lock lock(mutex);
    // Failed ends the wait as well, so a broken sign-in is reported with its states straight away
    // and not after two minutes.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] {
      return !heard.empty() && (heard.back() == SigninStatusKind::SignedIn || heard.back() == SigninStatusKind::Failed);
    })) << "the task did not end";
  }
  // The runtime is stopped before `heard` is read below without the lock.
  core->runtime->shutdown();

  EXPECT_EQ(heard, (std::vector<SigninStatusKind>{SigninStatusKind::AwaitingBrowser, SigninStatusKind::Finishing,
                                                  SigninStatusKind::SignedIn}))
      << ::testing::PrintToString(log.lines());
  // The browser command runs as a process of its own and may finish after the sign-in does, so its
  // file is waited for.
  EXPECT_TRUE(eventually([&] { return fs::exists(opened); }));
  // The bar right after the user code shows that the argument ends there, with nothing added to
  // the address.
  EXPECT_THAT(read_text(opened), ::testing::HasSubstr("/account/authorize#code=ABCDE-FGHJK|"));
  EXPECT_FALSE(fs::exists(folder / "signin.bin"));
  auto stored = vorn::desktop::device::read_secret_store_file(folder, "session.bin", false);
  // The outer result tells whether the read worked and the inner one whether there was a file, so
  // both are needed before the content is used.
  ASSERT_TRUE(stored && *stored);
  auto session_file = vorn::desktop::cloud::SessionFile::deserialize((*stored)->view());
  ASSERT_TRUE(session_file);
  EXPECT_EQ(session_file->v, 2);
  // The stored session has no hand-over left in it, so a restart from this file would find nothing
  // still to deliver.
  EXPECT_FALSE(session_file->handover.has_value()) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(fs::exists(folder / "daemon-logout-seq.bin"));
  EXPECT_EQ(*desktop.manager->lock_handover_blocker(), vorn::desktop::session::HandoverBlocker::None);
  EXPECT_TRUE(session_posted());
}
