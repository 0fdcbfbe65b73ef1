/*
 * Each function here reads a window's state through the framework, hands it as plain facts to the
 * rules in window/policy and carries out the plan or decision that comes back. A query that fails
 * becomes an absent value or false, so the rules decide what a gap means. In the event handler a
 * scale change renews the icons and the fit, and every other event goes to the minimum-size
 * restore. Failed icon, size, position and colour changes are only logged, while a failed theme
 * change is returned to the caller.
 */
#include "window/main_window.hpp"

#include <gtk/gtk.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>

namespace vorn::desktop::window {

namespace {

using fw::LogLevel;

template <class T>
std::optional<T> value_of(const Result<T, std::string>& result) {
  // The error text is dropped; the rules only need to know that the value is absent.
  return result ? std::optional<T>(*result) : std::nullopt;
}

bool yes(const Result<bool, std::string>& query) { return query && *query; }  // a failed query counts as no

// Two things can be absent: the query's answer and the monitor in it. The fit accepts the primary
// monitor instead; the restore does not, so it never shrinks the minimum to a monitor the window
// may not be on.
std::optional<fw::Monitor> monitor_of(const fw::Window& window, bool primary_fallback) {
  if (auto current = window.current_monitor(); current && *current) return **current;
  if (!primary_fallback) return std::nullopt;
  if (auto primary = window.primary_monitor(); primary && *primary) return **primary;
  return std::nullopt;
}

}  // namespace

std::optional<GdkWindow*> window_hwnd(const fw::AppHandle& app, const fw::Window& window) {
  GtkWindow* toplevel = window.native_window();
  // GTK returns null until the widget is realized. The pointer stays GTK's own, so callers must
  // not release it.
  GdkWindow* native = toplevel != nullptr ? gtk_widget_get_window(GTK_WIDGET(toplevel)) : nullptr;
  if (native == nullptr) {
    app.log(kNativeLogTarget, LogLevel::warn,
            "no HWND for window " + window.label() + ": " +
                (toplevel == nullptr ? "the window is closed" : "the window has no native window yet"));
    return std::nullopt;
  }
  return native;
}

void apply_window_icons(const fw::AppHandle& app, fw::Window& window) {
  // Only the existence of the native window matters here; its absence has already been logged.
  if (!window_hwnd(app, window)) return;
  // An unreadable scale counts as 1.0, which is 96 dpi. A scale of 1.5 gives 144 dpi and the sizes
  // 24 and 48.
  const auto scale = window.scale_factor().value_or(1.0);
  const int dpi = static_cast<int>(std::lround(96 * scale));
  // The window carries every image of the icon; the window manager shows the size
  // it needs, so the small and the large icon of any scale are among them.
  const auto& icons = app.config().icons;
  if (icons.empty()) {
    for (const double size : {16 * scale, 32 * scale}) {
      app.log(kNativeLogTarget, LogLevel::debug,
              "app icon resource not found at " + std::to_string(std::lround(size)) + " px");
    }
  } else if (auto set = window.set_icons(icons); !set) {
    app.log(kNativeLogTarget, LogLevel::debug, "window icons not set: " + set.error());
  }
  app.log(kNativeLogTarget, LogLevel::debug, "window icons set for " + std::to_string(dpi) + " dpi");
}

void fit_window_to_work_area(const fw::AppHandle& app, fw::Window& window, const MinSize& min) {
  FitFacts facts;
  facts.minimized = yes(window.is_minimized());
  facts.maximized = yes(window.is_maximized());
  facts.fullscreen = yes(window.is_fullscreen());
  facts.monitor = monitor_of(window, true);
  facts.inner = value_of(window.inner_size());
  facts.outer = value_of(window.outer_size());
  facts.position = value_of(window.outer_position());
  const auto plan = plan_fit(facts, min);
  if (!plan) return;
  // The minimum goes first: the plan may lower it, and a larger one still in force could hold the
  // window above the new size. A failed step is logged and the next one still runs.
  if (auto set = window.set_min_size(plan->min.width, plan->min.height); !set) {
    app.log(kLogTarget, LogLevel::warn, "could not set the window minimum size: " + set.error());
  }
  if (plan->size) {
    app.log(kLogTarget, LogLevel::info, plan->size_message);
    if (auto set = window.set_size(plan->size->width, plan->size->height); !set) {
      app.log(kLogTarget, LogLevel::warn, "could not fit the window size: " + set.error());
    }
  }
  // The planned position assumes the new size, so it is applied after it.
  if (plan->position) {
    if (auto set = window.set_position(*plan->position); !set) {
      app.log(kLogTarget, LogLevel::warn, "could not fit the window position: " + set.error());
    }
  }
}

void on_window_event(fw::AppHandle& app, fw::Window& window, const fw::WindowEvent& event) {
  const auto min = window_min_size(app.config().windows, window.label());
  if (event.kind == fw::WindowEvent::Kind::scale_factor_changed) {
    apply_window_icons(app, window);
    fit_window_to_work_area(app, window, min);
    return;
  }
  ResizeFacts facts;
  // The size being judged is the one the event carries; the inner and outer sizes queried below
  // only serve to work out the frame.
  facts.size = event.size;
  facts.minimized = yes(window.is_minimized());
  facts.maximized = yes(window.is_maximized());
  facts.scale = value_of(window.scale_factor());
  facts.current_monitor = monitor_of(window, false);
  facts.inner = value_of(window.inner_size());
  facts.outer = value_of(window.outer_size());
  auto plan = plan_resize_restore(facts, min);
  if (!plan) return;
  app.log(kLogTarget, LogLevel::info, plan->message);
  // The restore is its own task; the handler does not wait for it. Window changes
  // happen on the main thread.
  boost::asio::post(app.runtime(), [app, label = window.label(), size = plan->size] {
    // The window can close before this task runs, so the lambda keeps copies and looks the window
    // up again by label instead of holding the handler's reference.
    app.post_to_main([app, label, size] {
      fw::Window* target = app.window(label);
      auto set = target != nullptr ? target->set_size(size.width, size.height)
                                   : Result<void, std::string>(std::unexpected(std::string("the window is closed")));
      if (!set) app.log(kLogTarget, LogLevel::warn, "could not restore the minimum window size: " + set.error());
    });
  });
}

Result<void, std::string> apply_window_theme(fw::Window& window, fw::WindowTheme theme) {
  return window.set_theme(theme);
}

Result<void, std::string> set_window_theme(const fw::AppHandle& app, fw::Window& window, std::string_view theme,
                                           const std::optional<ChromeColors>& chrome,
                                           std::string_view saved_theme) {
  // Checked before anything changes, so an invalid argument leaves theme and colours as they were.
  VORN_TRY_VOID(check_theme_argument(theme));
  // The window follows the saved setting; the argument only has to be valid.
  VORN_TRY_VOID(apply_window_theme(window, window_theme_for(saved_theme)));
  // The theme is already set by now, so a window without a native one still counts as success and
  // just gets no colours.
  if (!window_hwnd(app, window)) return {};
  const auto decision = decide_chrome(chrome);
  for (const auto& warning : decision.warnings) app.log(kLogTarget, LogLevel::warn, warning);
  if (decision.caption) {
    // Caption and border go in separate calls, so one failing does not stop the other and the log
    // names the attribute concerned.
    if (auto set = window.set_chrome(decision.caption, std::nullopt); !set) {
      app.log(kNativeLogTarget, LogLevel::debug,
              chrome_failure_message(kCaptionColourAttribute, kChromeFailureCode));
    }
  }
  if (decision.border) {
    if (auto set = window.set_chrome(std::nullopt, decision.border); !set) {
      app.log(kNativeLogTarget, LogLevel::debug, chrome_failure_message(kBorderColourAttribute, kChromeFailureCode));
    }
  }
  return {};
}

}  // namespace vorn::desktop::window
