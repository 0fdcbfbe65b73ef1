#pragma once

// The top-level X windows of a process, found by the _NET_WM_PID property that GTK
// sets, for the test helpers that act on a program's window as a desktop would.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

// Other programs' windows come and go while the tree is read (tests share one
// display): a request about a window that has just gone fails, and must not end the
// helper, as Xlib's default error handler would.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

inline std::vector<Window> top_level_windows_of(Display* display, unsigned long pid) {
  XSetErrorHandler(&ignore_x_errors);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
  std::vector<Window> found;
  for (unsigned int i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success ||
        data == nullptr) {
      continue;
    }
    if (format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(data) == pid) found.push_back(children[i]);
    XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The window's _NET_WM_NAME; none when it has no such property (any more).
inline std::optional<std::string> window_title(Display* display, Window window) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string title(reinterpret_cast<char*>(data), items);
  XFree(data);
  return title;
}
