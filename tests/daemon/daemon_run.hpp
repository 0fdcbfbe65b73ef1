#pragma once

// The daemon's own command lines, as the desktop spawns its daemon:
//
//   --runtime-setup --lifecycle desktop --home H
//       registers H for this payload; exits 0, or 6 when it is registered
//       elsewhere, 7 when its repair was denied, 8 when the repair failed
//       otherwise, 1 for any other refusal
//   --home H --port P --host 127.0.0.1 --quiet
//       admits this daemon to H, serves on 127.0.0.1:P, publishes it, writes
//       vornd.token and vornd.pid, and answers GET /v1/health, POST
//       /v1/runtime/handshake, POST /v1/daemon/shutdown (bearer token only: 202
//       {"stopping":N}, then the lease is closed and the process exits),
//       GET /v1/browsers, GET /v1/licence and POST /v1/licence/sign-out;
//       sets the fixture device, registers every connection and answers the
//       permitted requests (permitted.hpp), each handled one recorded as
//       {"method":"PERMITTED","path":PERMIT,"body":BODY_SHA256}; with the
//       scenario's "model", the model's routes, GET /v1/events/context and
//       "/v1/events" (model.hpp), each with the bearer token of vornd.token;
//       SIGTERM ends it like a shutdown
//
// Both follow the scenario of scenario.hpp; a plain scenario serves without the
// bridge's code.

#include <optional>
#include <string_view>
#include <vector>

namespace vornd_test {

// The exit code of a daemon command line; nothing when `args` (the arguments without
// the start-mode flags) is no such line. `raw_args` go to the record file.
[[nodiscard]] std::optional<int> run_daemon_command(const std::vector<std::string_view>& args,
                                                    const std::vector<std::string_view>& raw_args);

}  // namespace vornd_test
