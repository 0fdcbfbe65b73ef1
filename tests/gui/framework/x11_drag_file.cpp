// Drags a file onto the middle of a process's window through the X drag-and-drop
// protocol (XDND), as a file manager does, and either drops it or takes it away.
//
//   x11_drag_file PID PATH (drop|leave)...
//
// Each drag: enter, a position, a second position a few pixels on, then a drop
// (waiting for the target to finish) or a leave. The drags come from one source
// window, as a file manager's do (a source window of a new client can reuse the
// number of a gone one, which GTK still knows as destroyed). The file list is
// served as "text/uri-list" from the XdndSelection, as often as the target asks.
// Exits 0 when the target accepted every drag (and finished every drop), else 1.

#include <glib.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "x11_windows.hpp"

// Xlib keeps its per-display caches to the end of a short-lived helper like this one.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr long kVersion = 5;

struct Drag {
  Display* display = nullptr;
  Window source = 0;
  Window target = 0;
  Atom uri_list = 0, targets = 0, selection = 0;
  Atom enter = 0, position = 0, status = 0, drop = 0, leave = 0, finished = 0, copy = 0;
  std::string uris;
  int served = 0;
  bool accepted = false;
};

void send(Drag& d, Atom type, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = d.target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(d.source);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(d.display, d.target, False, NoEventMask, &event);
  XFlush(d.display);
}

void answer_selection(Drag& d, const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  const Atom property = request.property != None ? request.property : request.target;
  if (request.target == d.uri_list) {
    XChangeProperty(d.display, request.requestor, property, d.uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(d.uris.data()), static_cast<int>(d.uris.size()));
    reply.xselection.property = property;
    ++d.served;
  } else if (request.target == d.targets) {
    const Atom offered[] = {d.targets, d.uri_list};
    XChangeProperty(d.display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), 2);
    reply.xselection.property = property;
  }
  XSendEvent(d.display, request.requestor, False, NoEventMask, &reply);
  XFlush(d.display);
}

// Serves the selection until `done` holds or 20 s pass.
template <class Done>
bool pump(Drag& d, Done done, Atom awaited = None) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool got = awaited == None;
  while (!(got && done())) {
    while (XPending(d.display) > 0) {
      XEvent event;
      XNextEvent(d.display, &event);
      if (event.type == SelectionRequest) answer_selection(d, event.xselectionrequest);
      if (event.type == ClientMessage && event.xclient.message_type == awaited) {
        got = true;
        if (awaited == d.status) d.accepted = (event.xclient.data.l[1] & 1) != 0;
      }
    }
    if (got && done()) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::seconds(0)) return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(d.display), &fds);
    timeval wait{0, 100000};
    select(ConnectionNumber(d.display) + 1, &fds, nullptr, nullptr, &wait);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool usage = argc < 4;
  for (int i = 3; i < argc; ++i) usage = usage || (std::strcmp(argv[i], "drop") != 0 && std::strcmp(argv[i], "leave") != 0);
  if (usage) {
    std::fprintf(stderr, "usage: x11_drag_file PID PATH (drop|leave)...\n");
    return 2;
  }
  Drag d;
  d.display = XOpenDisplay(nullptr);
  if (d.display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  // The window that takes drops says so (GTK's client leader window does not).
  const Atom aware = XInternAtom(d.display, "XdndAware", False);
  for (Window window : top_level_windows_of(d.display, std::strtoul(argv[1], nullptr, 10))) {
    int count = 0;
    Atom* properties = XListProperties(d.display, window, &count);
    for (int i = 0; i < count; ++i) d.target = properties[i] == aware ? window : d.target;
    if (properties != nullptr) XFree(properties);
  }
  if (d.target == 0) {
    std::fprintf(stderr, "the process has no window that takes drops\n");
    return 1;
  }
  gchar* uri = g_filename_to_uri(argv[2], nullptr, nullptr);
  if (uri == nullptr) {
    std::fprintf(stderr, "not an absolute path: %s\n", argv[2]);
    return 2;
  }
  d.uris = std::string(uri) + "\r\n";
  g_free(uri);
  auto atom = [&](const char* name) { return XInternAtom(d.display, name, False); };
  d.uri_list = atom("text/uri-list");
  d.targets = atom("TARGETS");
  d.selection = atom("XdndSelection");
  d.enter = atom("XdndEnter");
  d.position = atom("XdndPosition");
  d.status = atom("XdndStatus");
  d.drop = atom("XdndDrop");
  d.leave = atom("XdndLeave");
  d.finished = atom("XdndFinished");
  d.copy = atom("XdndActionCopy");
  d.source = XCreateSimpleWindow(d.display, DefaultRootWindow(d.display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d.display, d.selection, d.source, CurrentTime);

  XWindowAttributes attributes{};
  XGetWindowAttributes(d.display, d.target, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d.display, d.target, DefaultRootWindow(d.display), attributes.width / 2,
                        attributes.height / 2, &x, &y, &child);

  for (int i = 3; i < argc; ++i) {
    const int served = d.served;
    send(d, d.enter, kVersion << 24, static_cast<long>(d.uri_list), None, None);
    send(d, d.position, 0, (long{x} << 16) | y, CurrentTime, static_cast<long>(d.copy));
    // The first position makes the target ask for the files (for its enter event).
    if (!pump(d, [&] { return d.served > served; }, d.status) || !d.accepted) {
      std::fprintf(stderr, "drag %d: the target did not accept it\n", i - 2);
      return 1;
    }
    send(d, d.position, 0, (long{x + 5} << 16) | (y + 3), CurrentTime, static_cast<long>(d.copy));
    if (!pump(d, [] { return true; }, d.status)) {
      std::fprintf(stderr, "drag %d: no status for the second position\n", i - 2);
      return 1;
    }
    if (std::strcmp(argv[i], "leave") == 0) {
      send(d, d.leave, 0, 0, 0, 0);
    } else {
      send(d, d.drop, 0, CurrentTime, 0, 0);
      if (!pump(d, [&] { return d.served > served + 1; }, d.finished)) {
        std::fprintf(stderr, "drag %d: the target did not finish the drop\n", i - 2);
        return 1;
      }
    }
  }
  XSync(d.display, False);
  XDestroyWindow(d.display, d.source);
  XCloseDisplay(d.display);
  return 0;
}
