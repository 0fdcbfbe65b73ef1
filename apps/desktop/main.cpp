#include "framework/app.hpp"
#include "lib/run.hpp"

namespace {

// SIGTERM and SIGINT are held before any thread starts, since threads inherit the
// mask, and a thread that does not hold them would take a signal with its default
// action while the start holds them. The web engine's libraries start a thread of
// their own as they are initialised, before main: the executable's pre-init array
// runs before every shared library's initialisers.
void hold_before_libraries(int, char**, char**) { vorn::fw::hold_exit_signals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const hold_exit_signals_first)(int, char**, char**) =
    &hold_before_libraries;

}  // namespace

int main(int argc, char** argv) { return vorn::desktop::run(argc, argv); }
