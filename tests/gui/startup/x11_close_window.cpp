// Asks every top-level window of a process to close, as a window manager's close
// button does: a WM_DELETE_WINDOW client message. Usage: x11_close_window PID [TITLE]
// With TITLE, only the windows of exactly that title are asked.
// Exits 0 when at least one window was asked, 1 when none was found.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "x11_windows.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: x11_close_window PID [TITLE]\n");
    return 2;
  }
  const std::optional<std::string> wanted = argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt;
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

  int asked = 0;
  for (Window window : top_level_windows_of(display, pid)) {
    if (wanted && window_title(display, window) != wanted) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    ++asked;
  }
  XSync(display, False);
  XCloseDisplay(display);
  return asked > 0 ? 0 : 1;
}
