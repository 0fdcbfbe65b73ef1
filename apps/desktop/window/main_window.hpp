#pragma once

// The shell's work on the main window beyond what the framework does: icons for
// the window's scale, the fit into the monitor's work area, the minimum size
// after a resize, the theme, and the caption and border colours.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "window/policy.hpp"

typedef struct _GdkWindow GdkWindow;

namespace vorn::desktop::window {

inline constexpr std::string_view kLogTarget = "vorn_desktop_lib::window";
inline constexpr std::string_view kNativeLogTarget = "vorn_desktop_lib::window::imp";

// The window's native window, or none (logged).
std::optional<GdkWindow*> window_hwnd(const fw::AppHandle& app, const fw::Window& window);

// Sets the program's icon images (the application configuration's) on the window,
// for its scale; a program without images logs the sizes it lacks.
void apply_window_icons(const fw::AppHandle& app, fw::Window& window);

void fit_window_to_work_area(const fw::AppHandle& app, fw::Window& window, const MinSize& min);

// The window-event handler of every window.
void on_window_event(fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event);

Result<void, std::string> apply_window_theme(fw::Window& window, fw::WindowTheme theme);

// The body of set_window_theme once the dispatcher has read its arguments:
// theme as sent, chrome as read (nullopt when absent or null), and the saved
// theme setting of the settings snapshot. An error is the command's message.
Result<void, std::string> set_window_theme(const fw::AppHandle& app, fw::Window& window, std::string_view theme,
                                           const std::optional<ChromeColors>& chrome,
                                           std::string_view saved_theme);

}  // namespace vorn::desktop::window
