#pragma once

// A window of the application with its webview, and the window operations the
// shell uses. Every operation runs on the main thread; queries that cannot be
// answered fail with a text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

struct _GtkWindow;
struct _WebKitWebView;

namespace vorn::fw {

namespace detail {
struct Core;
struct WindowState;
}  // namespace detail

enum class WindowTheme { system, light, dark };

struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct Monitor {
  PhysicalPosition work_origin;  // the work area, in physical pixels
  PhysicalSize work_size;
  double scale = 1.0;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // straight alpha, rows top to bottom, 4 bytes a pixel
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The caption and border colour of a window; nullopt leaves one unchanged, and
// the default colour gives the window back its theme's own.
struct ChromeColour {
  bool system_default = true;
  std::uint8_t red = 0, green = 0, blue = 0;
};

class Window {
 public:
  [[nodiscard]] const std::string& label() const;

  // The native toplevel and webview; null once the window is gone.
  [[nodiscard]] _GtkWindow* native_window() const;
  [[nodiscard]] _WebKitWebView* native_webview() const;

  [[nodiscard]] Result<bool, std::string> is_minimized() const;
  [[nodiscard]] Result<bool, std::string> is_maximized() const;
  [[nodiscard]] Result<bool, std::string> is_fullscreen() const;
  [[nodiscard]] Result<PhysicalSize, std::string> inner_size() const;
  [[nodiscard]] Result<PhysicalSize, std::string> outer_size() const;
  [[nodiscard]] Result<PhysicalPosition, std::string> outer_position() const;
  [[nodiscard]] Result<double, std::string> scale_factor() const;
  [[nodiscard]] Result<std::optional<Monitor>, std::string> current_monitor() const;
  [[nodiscard]] Result<std::optional<Monitor>, std::string> primary_monitor() const;

  Result<void, std::string> set_min_size(double width, double height);  // logical pixels
  Result<void, std::string> set_size(double width, double height);      // logical pixels
  Result<void, std::string> set_position(PhysicalPosition position);
  // Asks the window manager to restore an iconified window, to map a hidden one and
  // to give the window the focus (raising it); each is a request it may refuse.
  Result<void, std::string> unminimize();
  Result<void, std::string> show();
  Result<void, std::string> set_focus();
  // dark or light fixes the window's frame to that variant; system lets the frame
  // follow the desktop. Only the window frame changes: the page's colour scheme
  // keeps following the desktop.
  Result<void, std::string> set_theme(WindowTheme theme);
  [[nodiscard]] WindowTheme theme() const;
  Result<void, std::string> set_icons(const std::vector<RgbaImage>& icons);
  Result<void, std::string> set_chrome(std::optional<ChromeColour> caption, std::optional<ChromeColour> border);

  explicit Window(detail::WindowState* state) : state_(state) {}

 private:
  detail::WindowState* state_;
};

}  // namespace vorn::fw
