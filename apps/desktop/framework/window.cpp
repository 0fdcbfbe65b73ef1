// Window operations over GTK 3 / GDK (X11 for positions and the frame's theme).

#include "framework/window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>

#include "framework/core.hpp"

namespace vorn::fw {

namespace {

using detail::WindowState;

// Two failures are kept apart: a null window pointer, and a toplevel that exists but has no
// GdkWindow because GTK has not realized it. show() ends the second condition, never the first.
std::unexpected<std::string> gone() { return std::unexpected(std::string("the window is closed")); }
std::unexpected<std::string> unrealized() { return std::unexpected(std::string("the window has no native window yet")); }

// The null check has to come before the GTK call, which needs a live widget. The GdkWindow
// returned is borrowed: the widget owns it, so callers use it within one operation and neither
// keep nor unref it.
Result<GdkWindow*, std::string> gdk_of(const WindowState* state) {
  if (state->window == nullptr) return gone();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(state->window));
  if (gdk == nullptr) return unrealized();
  return gdk;
}

// Reads the state bits GDK last recorded from window manager events. Directly after a request such
// as unminimize() the answer can still be the old one, until the main loop has handled the reply.
Result<bool, std::string> has_state(const WindowState* state, GdkWindowState flag) {
  auto gdk = gdk_of(state);
  if (!gdk) return std::unexpected(gdk.error());
  return (gdk_window_get_state(*gdk) & flag) != 0;
}

// GDK gives the work area in logical pixels, so origin and size are both multiplied by the
// monitor's integer scale: a 1920x1050 area at scale 2 becomes 3840x2100. Widening to 64 bits
// happens before the multiplication, so the product cannot overflow an int.
std::optional<Monitor> describe(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{{std::int64_t{area.x} * scale, std::int64_t{area.y} * scale},
                 {std::int64_t{area.width} * scale, std::int64_t{area.height} * scale},
                 double(scale)};
}

std::string css_colour(const ChromeColour& colour) {
  // Eight bytes hold '#', six hex digits and the terminating null. The two-digit padding keeps
  // small values aligned: 255, 128, 0 gives "#ff8000". Callers test system_default first, since it
  // is ignored here.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

}  // namespace

const std::string& Window::label() const { return state_->config.label; }
_GtkWindow* Window::native_window() const { return state_->window; }
_WebKitWebView* Window::native_webview() const { return state_->view; }

Result<bool, std::string> Window::is_minimized() const { return has_state(state_, GDK_WINDOW_STATE_ICONIFIED); }
Result<bool, std::string> Window::is_maximized() const { return has_state(state_, GDK_WINDOW_STATE_MAXIMIZED); }
Result<bool, std::string> Window::is_fullscreen() const { return has_state(state_, GDK_WINDOW_STATE_FULLSCREEN); }

Result<double, std::string> Window::scale_factor() const {
  if (state_->window == nullptr) return gone();
  return double(gtk_widget_get_scale_factor(GTK_WIDGET(state_->window)));
}

// Needs only the widget, so it also answers before the window is realized. GTK counts in logical
// pixels: 800x600 at scale 2 is returned as 1600x1200.
Result<PhysicalSize, std::string> Window::inner_size() const {
  if (state_->window == nullptr) return gone();
  int width = 0, height = 0;
  gtk_window_get_size(state_->window, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(state_->window));
  return PhysicalSize{std::int64_t{width} * scale, std::int64_t{height} * scale};
}

// Unlike inner_size(), this measures the window manager's frame as well, which takes a native
// window; before realization it fails instead of guessing.
Result<PhysicalSize, std::string> Window::outer_size() const {
  auto gdk = gdk_of(state_);
  if (!gdk) return std::unexpected(gdk.error());
  GdkRectangle frame{};
  gdk_window_get_frame_extents(*gdk, &frame);
  const int scale = gdk_window_get_scale_factor(*gdk);
  return PhysicalSize{std::int64_t{frame.width} * scale, std::int64_t{frame.height} * scale};
}

Result<PhysicalPosition, std::string> Window::outer_position() const {
  auto gdk = gdk_of(state_);
  if (!gdk) return std::unexpected(gdk.error());
  GdkRectangle frame{};
  gdk_window_get_frame_extents(*gdk, &frame);
  const int scale = gdk_window_get_scale_factor(*gdk);
  return PhysicalPosition{std::int64_t{frame.x} * scale, std::int64_t{frame.y} * scale};
}

// Two levels of absence: an error means the window could not be asked, while a success holding
// nullopt means GDK named no monitor.
Result<std::optional<Monitor>, std::string> Window::current_monitor() const {
  auto gdk = gdk_of(state_);
  if (!gdk) return std::unexpected(gdk.error());
  return describe(gdk_display_get_monitor_at_window(gdk_window_get_display(*gdk), *gdk));
}

// Only the widget's display is needed, so this works before realization. A desktop may have no
// primary monitor, which comes back as nullopt.
Result<std::optional<Monitor>, std::string> Window::primary_monitor() const {
  if (state_->window == nullptr) return gone();
  return describe(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(state_->window))));
}

Result<void, std::string> Window::set_min_size(double width, double height) {
  if (state_->window == nullptr) return gone();
  GdkGeometry geometry{};
  // The argument order matters: std::max(0.0, width) yields 0 for a negative width and also for
  // NaN, because the comparison with NaN is false. Fractions round to nearest, so 640.5 becomes
  // 641.
  geometry.min_width = static_cast<int>(std::lround(std::max(0.0, width)));
  geometry.min_height = static_cast<int>(std::lround(std::max(0.0, height)));
  gtk_window_set_geometry_hints(state_->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  return {};
}

Result<void, std::string> Window::set_size(double width, double height) {
  if (state_->window == nullptr) return gone();
  // Written as negated comparisons so that NaN is refused too; `width < 1` would let it through.
  // The test precedes rounding, so 0.9 fails although it would round to 1.
  if (!(width >= 1) || !(height >= 1)) return std::unexpected(std::string("a window size must be at least 1x1"));
  gtk_window_resize(state_->window, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  return {};
}

// Converts physical to logical pixels, the reverse of outer_position(). Integer division drops the
// remainder: at scale 2, x = 101 moves the window to logical 50, which is physical 100.
Result<void, std::string> Window::set_position(PhysicalPosition position) {
  if (state_->window == nullptr) return gone();
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(state_->window));
  gtk_window_move(state_->window, static_cast<int>(position.x / scale), static_cast<int>(position.y / scale));
  return {};
}

Result<void, std::string> Window::unminimize() {
  if (state_->window == nullptr) return gone();
  gtk_window_deiconify(state_->window);
  return {};
}

// Showing a toplevel also realizes it, after which the operations that go through gdk_of() can
// succeed.
Result<void, std::string> Window::show() {
  if (state_->window == nullptr) return gone();
  gtk_widget_show(GTK_WIDGET(state_->window));
  return {};
}

Result<void, std::string> Window::set_focus() {
  if (state_->window == nullptr) return gone();
  gtk_window_present(state_->window);
  return {};
}

Result<void, std::string> Window::set_theme(WindowTheme theme) {
  auto gdk = gdk_of(state_);
  if (!gdk) return std::unexpected(gdk.error());
  // The call below exists for X11 windows only, so any other backend, such as Wayland, has to be
  // turned away first.
  if (!GDK_IS_X11_WINDOW(*gdk)) return std::unexpected(std::string("the window theme needs an X11 display"));
  // The variant is a hint to the window manager for the frame alone; the GTK
  // settings (and with them the page's prefers-color-scheme) stay untouched.
  const char* variant = theme == WindowTheme::dark ? "dark" : theme == WindowTheme::light ? "light" : nullptr;
  // `system` passes null and so names neither variant. The cast only satisfies the C signature;
  // GDK reads the text and does not write to it. The theme is stored after this point, so a failed
  // call leaves theme() at its previous value.
  gdk_x11_window_set_theme_variant(*gdk, const_cast<char*>(variant));
  state_->theme = theme;
  return {};
}

WindowTheme Window::theme() const { return state_->theme; }

// All or nothing: the window's icons are replaced only after every image has passed its check. An
// empty vector clears the list.
Result<void, std::string> Window::set_icons(const std::vector<RgbaImage>& icons) {
  if (state_->window == nullptr) return gone();
  GList* list = nullptr;
  for (const auto& icon : icons) {
    // The sign tests come first, as a negative int cast to size_t would become huge. A 32x32 icon
    // must carry exactly 4096 bytes; with fewer, the pixbuf would read past the buffer.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      g_list_free_full(list, g_object_unref);
      return std::unexpected(std::string("an icon's pixels do not match its size"));
    }
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's vector. The
    // pixbuf holds its own reference to the bytes, which is why ours is dropped straight away.
    GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    list = g_list_append(list, pixbuf);
  }
  gtk_window_set_icon_list(state_->window, list);
  // GTK keeps its own references to the pixbufs, so the list and the references made here are
  // released on success as well.
  g_list_free_full(list, g_object_unref);
  return {};
}

Result<void, std::string> Window::set_chrome(std::optional<ChromeColour> caption, std::optional<ChromeColour> border) {
  if (state_->window == nullptr) return gone();
  // The colours are merged into the stored ones and the whole sheet is rebuilt from both, because
  // loading a provider replaces its former contents. Setting only the border therefore keeps an
  // earlier caption; with both at their default the sheet is empty and the theme shows again.
  if (caption) state_->caption = *caption;
  if (border) state_->border = *border;
  // Client-drawn title bars and frames take these colours; a frame drawn by the
  // window manager keeps its own.
  std::string css;
  if (!state_->caption.system_default) {
    css += "headerbar, .titlebar { background: " + css_colour(state_->caption) + "; }\n";
  }
  if (!state_->border.system_default) {
    css += "decoration { border: 1px solid " + css_colour(state_->border) + "; }\n";
  }
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(state_->window));
  // The provider is created and attached once, and later calls only reload it. A provider added to
  // a style context affects that widget alone, so a custom titlebar needs it separately, and must
  // already be set at the first call.
  if (state_->chrome_css == nullptr) {
    state_->chrome_css = gtk_css_provider_new();
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(state_->chrome_css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GtkWidget* titlebar = gtk_window_get_titlebar(state_->window)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(titlebar), GTK_STYLE_PROVIDER(state_->chrome_css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
  }
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(state_->chrome_css, css.c_str(), static_cast<gssize>(css.size()), &error)) {
    // The message is copied before g_clear_error frees the text it points to.
    std::string message = error != nullptr ? error->message : "invalid style";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace vorn::fw
