// Reads back, frame after frame, what the X server shows of the first top-level
// window that a program maps on the display, from the moment it is viewable until
// standard input closes. One line per frame on standard output:
//
//   <milliseconds since the epoch once the frame was read> <width> <height> <256 counts>
//
// the counts being the frame's pixels by luma (Rec. 709 weights on the 8-bit sRGB
// values, 0 to 255). With a folder argument, each frame whose most common luma
// differs from the last one written there is also kept as frame-<n>.ppm.
//
//   x11_frames [FOLDER]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "x11_windows.hpp"

namespace {

// A top-level window of some process (GTK sets _NET_WM_PID) that is viewable and
// large enough to be a program's window rather than one of the toolkit's helpers.
std::optional<Window> program_window(Display* display) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.width < 100 || attributes.height < 100) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, AnyPropertyType, &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr) {
      if (items == 1) found = children[i];
      XFree(data);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Whether standard input has closed, waiting up to `wait_ms` for it to say so.
bool input_closed(int wait_ms) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, wait_ms) <= 0) return false;
  char buffer[64];
  return read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctzl(mask);
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / (mask >> shift));
}

// Calls `visit` with the red, green and blue of every pixel, row by row. 32-bit
// pixels are read in place: XGetPixel for each would make a frame take longer than
// the phases it is to catch.
template <class Visit>
void for_each_pixel(const XImage* image, Visit visit) {
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  for (int y = 0; y < image->height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + std::ptrdiff_t{y} * image->bytes_per_line;
    for (int x = 0; x < image->width; ++x) {
      unsigned long pixel = 0;
      if (direct) {
        const std::uint8_t* p = row + std::ptrdiff_t{x} * 4;
        pixel = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned long>(p[3]) << 24);
      } else {
        pixel = XGetPixel(const_cast<XImage*>(image), x, y);
      }
      visit(channel(pixel, image->red_mask), channel(pixel, image->green_mask), channel(pixel, image->blue_mask));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "";
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(&ignore_x_errors);
  std::optional<Window> window;
  int kept = 0;
  int last_mode = -1;
  while (!input_closed(window ? 0 : 2)) {
    if (!window) {
      window = program_window(display);
      if (!window) continue;
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, *window, &attributes) == 0 || attributes.map_state != IsViewable) break;
    XImage* image = XGetImage(display, *window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    const double read_at = now_ms();
    if (image == nullptr) continue;
    std::array<unsigned long, 256> counts{};
    for_each_pixel(image, [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
      ++counts[(2126u * r + 7152u * g + 722u * b + 5000u) / 10000u];
    });
    std::printf("%.1f %d %d", read_at, image->width, image->height);
    for (unsigned long c : counts) std::printf(" %lu", c);
    std::printf("\n");
    std::fflush(stdout);
    const int mode = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    if (!folder.empty() && mode != last_mode && kept < 20) {
      last_mode = mode;
      std::string rgb;
      for_each_pixel(image, [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) { rgb += {char(r), char(g), char(b)}; });
      std::ofstream out(folder + "/frame-" + std::to_string(kept++) + ".ppm", std::ios::binary);
      out << "P6\n" << image->width << ' ' << image->height << "\n255\n" << rgb;
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return window ? 0 : 1;
}
