// Types into a dialog of the program under test as a user would, through the XTest
// extension: finds the dialog by its title, focuses it and sends keys.
//
//   x11_chooser_input STEP...
//
//   window=TITLE  waits for a shown top-level window of that title and focuses it
//   shown=TITLE   waits for a shown top-level window of that title, leaving the focus
//   close         asks the current window to close as a window manager does (a
//                 WM_PROTOCOLS client message with WM_DELETE_WINDOW)
//   transient     waits for a shown top-level window transient for the current one
//                 (a question the dialog asks) and focuses it
//   gone=TITLE    waits until no window of that title is shown
//   key=KEYS      one key, with modifiers: "Return", "Escape", "ctrl+l", "ctrl+a"
//   type=TEXT     the text's characters, one key each (ASCII)
//
// Exits 0 when every step was done, else 1 with the failed step on stderr.

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_windows.hpp"

// Xlib keeps its per-display caches to the end of a short-lived helper like this one.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr auto kPatience = std::chrono::seconds(30);

// Shown and managed: menus and completion pop-ups (override-redirect) are no dialogs.
bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable &&
         attributes.override_redirect == False;
}

std::vector<Window> top_level_windows(Display* display) {
  XSetErrorHandler(&ignore_x_errors);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
  std::vector<Window> out(children, children + count);
  if (children != nullptr) XFree(children);
  return out;
}

// Polls the window tree until a shown window passes the test.
template <class Test>
Window wait_for_window(Display* display, Test test) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    for (Window window : top_level_windows(display)) {
      if (viewable(display, window) && test(window)) return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

bool focus(Display* display, Window window) {
  XRaiseWindow(display, window);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    if (focused == window) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void press(Display* display, KeyCode code, bool down) {
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
}

// One key with its modifiers held: shift where the keysym sits on the shifted level.
bool send_key(Display* display, KeySym symbol, std::vector<KeySym> modifiers) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  if (code == 0) return false;
  if (XkbKeycodeToKeysym(display, code, 0, 0) != symbol && XkbKeycodeToKeysym(display, code, 0, 1) == symbol) {
    modifiers.push_back(XK_Shift_L);
  }
  for (KeySym modifier : modifiers) press(display, XKeysymToKeycode(display, modifier), true);
  press(display, code, true);
  press(display, code, false);
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) press(display, XKeysymToKeycode(display, *it), false);
  XSync(display, False);
  return true;
}

bool send_keys(Display* display, const std::string& keys) {
  std::vector<KeySym> modifiers;
  std::string rest = keys;
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos; rest = rest.substr(plus + 1)) {
    const std::string modifier = rest.substr(0, plus);
    if (modifier == "ctrl") {
      modifiers.push_back(XK_Control_L);
    } else if (modifier == "shift") {
      modifiers.push_back(XK_Shift_L);
    } else {
      return false;
    }
  }
  const KeySym symbol = XStringToKeysym(rest.c_str());
  return symbol != NoSymbol && send_key(display, symbol, modifiers);
}

bool type_text(Display* display, const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
    if (!send_key(display, static_cast<KeySym>(c), {})) return false;
  }
  return true;
}

bool close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return sent != 0;
}

Window transient_for(Display* display, Window window) {
  Window owner = 0;
  return XGetTransientForHint(display, window, &owner) != 0 ? owner : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "the display has no XTest extension\n");
    return 1;
  }
  Window current = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    bool done = false;
    if (step.starts_with("window=")) {
      const std::string title = step.substr(7);
      current = wait_for_window(display, [&](Window w) { return window_title(display, w) == title; });
      done = current != 0 && focus(display, current);
    } else if (step.starts_with("shown=")) {
      const std::string title = step.substr(6);
      current = wait_for_window(display, [&](Window w) { return window_title(display, w) == title; });
      done = current != 0;
    } else if (step == "close") {
      done = current != 0 && close_window(display, current);
    } else if (step == "transient") {
      const Window owner = current;
      current = owner == 0 ? 0 : wait_for_window(display, [&](Window w) { return transient_for(display, w) == owner; });
      done = current != 0 && focus(display, current);
    } else if (step.starts_with("gone=")) {
      const std::string title = step.substr(5);
      const auto shown = [&] {
        for (Window window : top_level_windows(display)) {
          if (viewable(display, window) && window_title(display, window) == title) return true;
        }
        return false;
      };
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (shown() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      done = !shown();
    } else if (step.starts_with("key=")) {
      done = send_keys(display, step.substr(4));
    } else if (step.starts_with("type=")) {
      done = type_text(display, step.substr(5));
    }
    if (!done) {
      std::fprintf(stderr, "step failed: %s\n", step.c_str());
      XCloseDisplay(display);
      return 1;
    }
  }
  XCloseDisplay(display);
  return 0;
}
