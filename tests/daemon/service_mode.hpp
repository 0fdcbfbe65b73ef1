#pragma once

// The daemon test program's service mode of "serve": the daemon as its home's
// system service would run it.

#include <string_view>

namespace vornd_test {

// `argument`: {"home":..}; `host`: the listener's address. Prepares, begins the
// service run, runs the service operations named on standard input ("NAME
// ARGUMENT", one a line) until the line "publish", listens on `host` and publishes
// it, reports running, asks every 20 ms whether to stop until it must, then closes
// the service run and the lease. Each step prints its result.
int serve_service(std::string_view argument, std::string_view host);

}  // namespace vornd_test
