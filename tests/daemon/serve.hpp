#pragma once

// The daemon test program's "serve": a prepared daemon with a loopback HTTP
// listener that answers handshakes and a shutdown, and runs the lease operations
// named on standard input.

#include <string_view>

namespace vornd_test {

// `argument`: {"home":..}; `host`: the listener's address, or "none" to prepare only;
// `mode` "ignore-shutdown" answers the shutdown request and goes on serving.
int serve(std::string_view argument, std::string_view host, std::string_view mode);

}  // namespace vornd_test
