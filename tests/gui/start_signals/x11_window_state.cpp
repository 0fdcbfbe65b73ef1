// Waits until a top-level window of a process is mapped, or until its title is the
// page's own ("... - Vorn", which the page writes once it has rendered), as the
// start-up signal tests need: they signal the program at that moment.
//
//   x11_window_state PID mapped|titled SECONDS
//
// Exits 0 once the window is so, 1 when the process ends or the time runs out first.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "x11_windows.hpp"

// Xlib keeps its per-display caches to the end of a short-lived helper like this one.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

bool mapped(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// The page's own title: "{page} - Vorn".
bool titled(Display* display, Window window) {
  const auto title = window_title(display, window);
  return title && title->size() > 7 && title->ends_with(" - Vorn");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[2], "mapped") != 0 && std::strcmp(argv[2], "titled") != 0)) {
    std::fprintf(stderr, "usage: x11_window_state PID mapped|titled SECONDS\n");
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  const bool want_title = std::strcmp(argv[2], "titled") == 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::strtol(argv[3], nullptr, 10));
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  int found = 1;
  while (found != 0 && std::chrono::steady_clock::now() < deadline && ::kill(static_cast<pid_t>(pid), 0) == 0) {
    for (Window window : top_level_windows_of(display, pid)) {
      if (want_title ? titled(display, window) : mapped(display, window)) found = 0;
    }
    if (found != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(display);
  return found;
}
