// Runs one operation of the bridge's libraries as the daemon would and prints one
// line: the result (null, a text, or compact JSON) or "error: " with the error's
// display text and its diagnostics; exits 0 or 1.
//
//   vornd_test OPERATION JSON [--vorn-internal=...]
//
//   load "PAYLOAD"   verifies the payload folder and binds it to this process
//   wait null        prints "waiting" and runs until killed (a peer to inspect)
//   runtimeAutostartApply {"home":..,"provider":..,"action":..}
//                    enables or disables the home's logon task from this payload
//   runtimeSetup {"home":..,"lifecycle":..,"allow_downgrade":..}
//                    registers the home for this payload
//   runtimePrepare {"home":..}
//                    admits this daemon to the home and prints the prepare result
//   cli              as the payload's "vorn": the CLI lease operations named on
//                    standard input (see cli_session.hpp)
//   runtimeStatus, runtimeStop, runtimeServerStatus, runtimeServerInstructions {"home":..}
//                    the home's status, its daemon stopped, its service's status
//                    and the steps that set the service up
//   serve {"home":..} HOST [ignore-shutdown]
//                    prepares, listens on HOST and publishes it (HOST none: only
//                    prepares), prints the prepare result and the port; answers
//                    handshakes and a shutdown (ignore-shutdown: answers it and
//                    runs on), and runs the operations named on standard input,
//                    one a line ("NAME ARGUMENT"); registers every connection,
//                    printing "registered HANDLE CLIENT_PORT", and answers permitted
//                    requests, printing "permitted PERMIT SHA256" for each one handled
//   serve {"home":..} HOST FILE [PIECE]
//                    the same, answering every request with FILE's bytes (see
//                    serve_wire.hpp)
//   serve {"home":..} HOST service
//                    runs the daemon as the home's system service (service_mode.hpp)
//   runtimeServiceBegin {"home":..}, runtimeServicePublish null,
//   runtimeServiceShouldStop null, runtimeServiceClose null
//                    the service operations, each in a process of its own
//
// and the daemon's own command lines (daemon_run.hpp).

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "installed_files/installed_runtime.hpp"
#include "json/reader.hpp"
#include "runtime/lease.hpp"
#include "runtime/setup.hpp"
#include "bridge_operations.hpp"
#include "cli_session.hpp"
#include "daemon_run.hpp"
#include "serve.hpp"
#include "serve_wire.hpp"
#include "service_mode.hpp"
#include "status_ops.hpp"

#ifdef VORN_TEST_HOOKS
#include <chrono>

#include "native_peer/gui_session.hpp"
#include "native_peer/pipe_server.hpp"
#include "platform/environment.hpp"
#endif
#include "runtime_error/diagnostics.hpp"
#include "service/autostart.hpp"

using namespace vorn;

namespace {

int print(const std::string& line, int status) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return status;
}

int fail(const runtime::IoError& error) {
  return print("error: " + runtime::display_text(error) + " [" + runtime::format_diagnostics(error) + "]", 1);
}

int usage() { return print("error: usage: vornd_test OPERATION JSON", 1); }

int load(const json::JsonValue& argument) {
  const std::string* folder = argument.as_text();
  if (!folder) return usage();
  const auto runtime = installed_files::load_installed_runtime(*folder, installed_files::MainExecutable::Daemon);
  if (!runtime) return fail(runtime.error());
  return print("null", 0);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VORN_TEST_HOOKS
  // VORN_TEST_FAIL_NATIVE_PEER set: the native peer's thread never starts.
  if (platform::environment_variable("VORN_TEST_FAIL_NATIVE_PEER")) {
    native_peer::fail_thread_starts(native_peer::NativeThread::peer);
  }
  // VORN_TEST_PERMIT_CLOCK_AHEAD_MS=N: the wait for a GUI peer's next permit
  // request runs N ms short of its 180 seconds.
  if (const auto ahead = platform::environment_variable("VORN_TEST_PERMIT_CLOCK_AHEAD_MS")) {
    native_peer::advance_permit_request_clock(std::chrono::milliseconds(std::stoll(*ahead)));
  }
#endif
  std::vector<std::string_view> args;
  std::vector<std::string_view> raw_args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    raw_args.push_back(arg);
    if (!arg.starts_with("--vorn-internal=")) args.push_back(arg);
  }
  if (const auto code = vornd_test::run_daemon_command(args, raw_args)) return *code;
  if (args.size() == 1 && args[0] == "cli") return vornd_test::cli_session();
  if (args.size() == 3 && args[0] == "serve") return vornd_test::serve(args[1], args[2]);
  if (args.size() == 4 && args[0] == "serve" && args[3] == "service") return vornd_test::serve_service(args[1], args[2]);
  if (args.size() == 4 && args[0] == "serve" && args[3] == "ignore-shutdown") {
    vornd_test::ignore_shutdown_requests();
    return vornd_test::serve(args[1], args[2]);
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "serve") {
    return vornd_test::serve_wire(args[1], args[2], args[3], args.size() == 5 ? std::stoul(std::string(args[4])) : 0);
  }
  if (args.size() != 2) return usage();
  if (args[0].starts_with("runtimeService")) {
    if (const auto number = vornd_test::bridge_operation(args[0])) {
      const auto result = vornd_test::run_bridge_operation(*number, args[1]);
      if (!result) return fail(result.error());
      vornd_test::print_result(result);
      return 0;
    }
  }
  if (const auto operation = vornd_test::status_operation(args[0])) {
    const auto result = operation(args[1]);
    return result ? print(*result, 0) : fail(result.error());
  }
  if (args[0] == "runtimeAutostartApply") {
    const auto result = service::runtime_autostart_apply(args[1]);
    return result ? print(*result, 0) : fail(result.error());
  }
  if (args[0] == "runtimeSetup") {
    const auto result = registration::runtime_setup_operation(args[1]);
    return result ? print(*result, 0) : fail(result.error());
  }
  if (args[0] == "runtimePrepare") {
    const auto result = vornd_test::run_bridge_operation(vornd_test::kRuntimePrepare, args[1]);
    if (!result) return fail(result.error());
    vornd_test::print_result(result);
    return 0;
  }
  const auto argument = json::parse_json_value(args[1]);
  if (!argument) return usage();
  if (args[0] == "load") return load(*argument);
  if (args[0] == "wait") {
    print("waiting", 0);
    for (;;) ::pause();
  }
  return usage();
}
