#pragma once

// The scenario of a daemon run: a JSON file named by VORND_TEST_SCENARIO (read by
// this program alone, never by the code under test) that scripts what the daemon
// answers and does. Every member is optional:
//
//   {"plain": true,                       no bridge code: no lease, no records
//    "routes": [{"method": "GET",         any method when absent
//                "path": "/v1/x",          the request target without its query
//                "status": 200, "headers": [["name", "value"]], "body": "text",
//                "chunked": true,          else the body goes with a declared length
//                "delay_ms": 0,            before the answer
//                "no_answer": true,        read the request, never answer it
//                "if_exists": "/path",     the route applies only once the file exists
//                "hold_until": "/path",    the answer waits until the file exists
//                "creates": "/path",       an empty file made before the answer (a
//                                         later request's if_exists sees it)
//                "permitted": true}],      a permitted path's answer, given only once
//                                         the native permit's admission, body proof
//                                         and handling passed (a refusal keeps its 403)
//    "health_delay_ms": 0,                before the built-in /v1/health answer
//    "health_after": "/path",             /v1/health answers 503 until the file exists
//    "stopping": 0,                       the shutdown answer's count
//    "shutdown_exit_after_ms": 0,         the exit that far after the client closed the shutdown answer
//    "token": "text",                     plain mode: vornd.token written, then required
//    "browsers": "/path",                 the file GET /v1/browsers answers with
//    "model": "seed.json",                the model of model.hpp, seeded from this file
//                                         (relative to the scenario's folder); it
//                                         serves its routes, the events context and
//                                         "/v1/events" where no route or "events"
//                                         member scripts them
//    "stdout": ["line"], "stderr": ["line"],
//    "exit": {"code": 3, "after_ms": 100},
//    "sigterm_kills": true,               SIGTERM's default action, no clean stop
//    "record": "/path",                   the record file (JSON lines, appended)
//    "setup": {"exit": 7},                the set-up run's script (setup_script.hpp)
//    "gui_peer": {"silent_hello": true,   a served daemon's GUI peers: no HelloAck,
//                 "hello_ack": "text",    this text in place of the HelloAck,
//                 "permit_ack": "text"},  this text in place of each PermitAck
//    "events": {                          the web socket "/v1/events" (plain mode):
//                 "hold_until": "/path",  the upgrade's reply waits until the file exists
//                 "status": 503,          the upgrade refused with this status
//                 "refusals": 3,          only the first 3 upgrades refused; absent: all
//                 "subprotocol": "text",  the reply's Sec-WebSocket-Protocol; null: none;
//                                         absent: the requested one echoed
//                 "connections": [[step]]}  one script per accepted connection in turn,
//                                         each step one of {"text": "t"}, {"binary": "b"},
//                                         {"ping": "p"}, {"pong": "p"}, {"close": 1000},
//                                         {"close": null} (no code), {"end": true} (the
//                                         socket ends without a close frame), or
//                                         {"hold_until": "/path"}, or {"burst": N}: N
//                                         "daemon.log" events as fast as the socket takes
//                                         them, each message the send time
//                                         (CLOCK_MONOTONIC nanoseconds), as frames of
//                                         seq 1 to N of "generation" when the step names
//                                         one, else bare; after its script, or past the
//                                         last one, a connection is read until the
//                                         client ends it. An upgrade without a
//                                         subprotocol (the raw form) gets the same
//                                         scripts.
//
// The record file gets one line with the arguments, the four variables the desktop
// hands to its daemon and the process id ({"args":[..],"env":{NAME: text or null},
// "pid":N}), then one
// line per request ({"method","path","target","headers":[[name, value]],"body"},
// "target" with the query) and one per end of an events socket ({"method":
// "SOCKET_END","path":"/v1/events","target","body": "client" when the client ended
// it, "daemon" when the script did}).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup_script.hpp"

namespace vornd_test {

inline constexpr std::string_view kScenarioVariable = "VORND_TEST_SCENARIO";

struct Route {
  std::optional<std::string> method;
  std::string path;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  std::uint64_t delay_ms = 0;
  bool no_answer = false;
  std::optional<std::string> if_exists;
  std::optional<std::string> hold_until;
  std::optional<std::string> creates;
  bool permitted = false;
};

struct ExitAfter {
  int code = 0;
  std::uint64_t after_ms = 0;
};

struct GuiPeerScenario {
  bool silent_hello = false;
  std::optional<std::string> hello_ack;
  std::optional<std::string> permit_ack;
};

struct SocketStep {
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Hold, Burst } kind = Kind::Text;
  std::string data;                   // the message, the file a hold waits for, a burst's generation
  std::optional<std::uint16_t> code;  // a close's code
  std::uint64_t count = 0;            // a burst's events
};

struct EventsScenario {
  std::optional<std::string> hold_until;
  std::optional<unsigned> status;
  std::optional<std::uint64_t> refusals;
  enum class Protocol { Echo, None, Value } protocol = Protocol::Echo;
  std::string protocol_value;
  std::vector<std::vector<SocketStep>> connections;
};

struct Scenario {
  bool plain = false;
  std::vector<Route> routes;
  std::uint64_t health_delay_ms = 0;
  std::optional<std::string> health_after;
  std::uint64_t stopping = 0;
  std::uint64_t shutdown_exit_after_ms = 0;
  std::optional<std::string> token;
  std::optional<std::string> browsers;
  std::optional<std::string> model;  // the seed, as an absolute path
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  std::optional<ExitAfter> exit;
  bool sigterm_kills = false;
  std::optional<std::string> record;
  std::optional<SetupScript> setup;
  std::optional<GuiPeerScenario> gui_peer;
  std::optional<EventsScenario> events;

  // The first route for this request; null when none scripts it.
  [[nodiscard]] const Route* route_for(std::string_view method, std::string_view path) const;
};

// The folder of the scenario file; empty without VORND_TEST_SCENARIO.
[[nodiscard]] std::string scenario_folder();

// The scenario of VORND_TEST_SCENARIO; the empty scenario without the variable; an
// error text for a file that cannot be read or does not hold a valid scenario.
[[nodiscard]] std::optional<Scenario> load_scenario(std::string& error);

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string target;  // the path with its query
};

// Appends to the scenario's record file (nothing without one); safe from any thread.
void record_start(const Scenario& scenario, const std::vector<std::string_view>& args);
void record_request(const Scenario& scenario, const RecordedRequest& request);

}  // namespace vornd_test
