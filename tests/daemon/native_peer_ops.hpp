#pragma once

// The daemon test program's operations on its native peer state, run by "serve"
// from standard input by their Node-API names, each with its argument text:
//   runtimeSetDevice, runtimeRegisterSocket, runtimeCloseSocket,
//   runtimeAdmitRequest, runtimeAssertRequest, runtimeCloseRequest,
//   runtimeAuthorizeBody, and runtimeWithRequest HANDLE, whose function answers
//   "handled".

#include <optional>
#include <string>
#include <string_view>

#include "native_peer/native_peer.hpp"
#include "native_peer/request_admission.hpp"
#include "runtime_error/diagnostics.hpp"

namespace vornd_test {

// The result line of the operation `name`; nothing when it is not one of these.
inline std::optional<std::string> run_native_peer_operation(std::string_view name, std::string_view argument) {
  using namespace vorn;
  const auto line = [](const runtime::IoResult<std::string>& result) -> std::string {
    if (result) return *result;
    return "error: " + runtime::display_text(result.error()) + " [" + runtime::format_diagnostics(result.error()) +
           "]";
  };
  const auto null_line = [&](const runtime::IoResult<void>& result) {
    return result ? std::string("null") : line(std::unexpected(result.error()));
  };
  if (name == "runtimeSetDevice") return null_line(native_peer::runtime_set_device(argument));
  if (name == "runtimeRegisterSocket") return line(native_peer::runtime_register_socket(argument));
  if (name == "runtimeCloseSocket") return null_line(native_peer::close_socket(argument));
  if (name == "runtimeAdmitRequest") return line(native_peer::runtime_admit_request(argument));
  if (name == "runtimeAssertRequest") return null_line(native_peer::runtime_assert_request(argument));
  if (name == "runtimeCloseRequest") return null_line(native_peer::close_request(argument));
  if (name == "runtimeAuthorizeBody") return null_line(native_peer::runtime_authorize_body(argument));
  if (name == "runtimeWithRequest") {
    bool ran = false;
    const auto held = native_peer::runtime_with_request(argument, [&ran]() -> runtime::IoResult<void> {
      ran = true;
      return {};
    });
    return held ? std::string("handled") : line(std::unexpected(held.error())) + (ran ? " (ran)" : "");
  }
  return std::nullopt;
}

}  // namespace vornd_test
