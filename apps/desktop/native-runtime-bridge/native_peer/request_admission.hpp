#pragma once

// The daemon's side of the permits: the device its GUI peers are answered with,
// the HTTP connections it registers as it accepts them, and the admission of a
// request that arrives with a permit, its body proven and its handling run while
// the permit is held. Every refusal is "runtime unavailable" unless the lease's
// check or the pipe's probe says otherwise.

#include <functional>
#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vorn::native_peer {

using runtime::IoResult;

// The device record in its required forms, its app_version the lease's; an equal
// device keeps every permit, another one ends every session holding permits and
// empties the permits table.
[[nodiscard]] IoResult<void> runtime_set_device(std::string_view text);

// Registers {local, remote} (the daemon's end, then the client's) and gives its
// new handle: both loopback of one family and different, fewer than 1024 held, no
// open one with the same pair, the state not stopping.
[[nodiscard]] IoResult<std::string> runtime_register_socket(std::string_view text);

// Admits the request of an AdmitRequest text once: its permit live and its peer
// connected, its socket, method and path the permit's, no transferEncoding and a
// contentLength that is exactly the permit's body length. The admission result.
[[nodiscard]] IoResult<std::string> runtime_admit_request(std::string_view text);

// The admitted request's permit still holds.
[[nodiscard]] IoResult<void> runtime_assert_request(std::string_view handle);

// The received body's SHA-256 is the permit's digest, byte for byte.
[[nodiscard]] IoResult<void> runtime_authorize_body(std::string_view text);

// Runs `handle_request` with the permit's own lock held, the permit admitted, its
// body authorized and its peer checked before and after. A permit already held,
// by this thread's outer call too, is refused rather than waited for. A failure
// of `handle_request` is returned as it is.
[[nodiscard]] IoResult<void> runtime_with_request(std::string_view handle,
                                                  const std::function<IoResult<void>()>& handle_request);

}  // namespace vorn::native_peer
