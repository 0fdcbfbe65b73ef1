// The main window's rules applied to a real window under the test run's X server:
// the fit to the work area, the restore after a resize below the minimum, and
// set_window_theme with its theme and chrome colours; the icon images and the
// webview's acceleration policy as GTK and WebKit read them back.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "context/app_icon.hpp"
#include "window/main_window.hpp"

// LeakSanitizer looks this function up by its C name, hence extern "C". Each line is one pattern,
// and a leak is dropped when a frame of its allocation stack matches, so a broader pattern would
// also hide leaks that merely pass through that library.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\nleak:libatspi.so\nleak:libcairo.so\nleak:libpango-1.0.so\nleak:libEGL_mesa.so\n"
         "leak:libGLX_mesa.so\nleak:libsoup-3.0.so\nleak:libharfbuzz.so\n";
}

namespace vorn::desktop::window {
namespace {

// Reads the theme variant back from the X property on the window, so the result is what the X
// server holds and not GTK's own setting. The widget must be realised, as it has no GdkWindow
// before that. An absent property and an empty one both give "".
std::string theme_variant(fw::Window& window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.native_window()));
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // GDK_NONE accepts a property of whatever type; at most 64 bytes are read from offset 0.
  if (!gdk_property_get(gdk, gdk_atom_intern("_GTK_THEME_VARIANT", FALSE), GDK_NONE, 0, 64, FALSE, &type, &format,
                        &length, &data)) {
    return "";
  }
  // The length comes from the call, and the bytes are copied before GLib's buffer is freed.
  std::string value(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  return value;
}

// Runs the steps one after another on the main loop, a little apart so the X
// server and GTK settle in between, then ends the loop.
void run_steps(fw::AppHandle app, std::vector<std::function<void()>> steps) {
  // The state lives on the heap because run_steps returns before the main loop has run a single
  // step.
  struct Runner {
    fw::AppHandle app;
    std::vector<std::function<void()>> steps;
    std::size_t next = 0;
  };
  auto* runner = new Runner{app, std::move(steps)};
  // The callbacks are plain C function pointers and cannot capture, so the runner travels as user
  // data. The destroy callback deletes it when the source is removed, whichever way that happens.
  // With two steps, they run at about 700 and 1400 ms and the exit follows at about 2100 ms.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 700, [](gpointer data) -> gboolean {
    auto* r = static_cast<Runner*>(data);
    if (r->next < r->steps.size()) {
      // The index moves on before the step's body runs, so each step runs once.
      r->steps[r->next++]();
      return G_SOURCE_CONTINUE;
    }
    r->app.exit(0);
    return G_SOURCE_REMOVE;
  }, runner, [](gpointer data) { delete static_cast<Runner*>(data); });
}

// The setup fits an oversized window, then two timed steps check the outcome: the first checks the
// fit and shrinks the window, the second checks the restore and the themes. The steps capture this
// test's locals by reference, which holds because run() returns before they go out of scope.
TEST(MainWindowGui, fits_restores_the_minimum_and_applies_the_theme) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  std::vector<std::string> logs;
  fw::AppConfig config;
  fw::WindowConfig main;
  main.label = "main";
  main.title = "Vorn";
  main.width = 4000;  // larger than any test screen
  main.height = 3000;
  // The second step expects exactly this minimum back, so the test screen's work area must be at
  // least about 1200x720; a smaller one would lower the minimum.
  main.min_width = 1200;
  main.min_height = 720;
  main.center = false;
  config.windows.push_back(main);
  config.log = [&](std::string_view target, fw::LogLevel, std::string_view message) {
    logs.push_back(std::string(target) + ": " + std::string(message));
  };
  config.window_events = on_window_event;
  config.setup = [](fw::AppHandle& app) -> Result<void, std::string> {
    fw::Window* window = app.window("main");
    if (window == nullptr) return std::unexpected(std::string("main webview not found"));
    fit_window_to_work_area(app, *window, window_min_size(app.config().windows, "main"));
    return {};
  };
  // The config is moved away here, which is why the setup reads the windows from app.config().
  auto built = fw::App::build(std::move(config));
  ASSERT_TRUE(built.has_value()) << built.error();
  fw::AppHandle app = (*built)->handle();
  // Compares whole lines, target prefix included, so a change of wording in the log fails the
  // test.
  auto has_log = [&](const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); };

  fw::PhysicalSize work;
  // Only queues the steps; nothing runs until run() starts the loop below.
  run_steps(app, {
      [&] {
        fw::Window& w = *app.window("main");
        auto monitor = w.current_monitor();
        // The outer check covers the call, the inner one whether a monitor was found. ASSERT
        // leaves only this lambda, so the next step still runs.
        ASSERT_TRUE(monitor && *monitor);
        work = (*monitor)->work_size;
        // The text expects scale 1 and a window without a frame, since a frame would be taken off
        // the work area before the size is chosen.
        EXPECT_TRUE(has_log("vorn_desktop_lib::window: window 4000x3000 does not fit the work area (" +
                            std::to_string(work.width) + "x" + std::to_string(work.height) +
                            " physical at 1); using " + std::to_string(work.width) + "x" +
                            std::to_string(work.height)));
        EXPECT_EQ(w.inner_size().value_or(fw::PhysicalSize{}), work);
        // As a drag below the minimum would: past GTK's own size hints.
        gdk_window_resize(gtk_widget_get_window(GTK_WIDGET(w.native_window())), 800, 600);
      },
      [&] {
        fw::Window& w = *app.window("main");
        // The restore happens in on_window_event during the pause between the steps, not in a call
        // made here.
        EXPECT_TRUE(has_log("vorn_desktop_lib::window: window resized below the minimum (800x600 physical at 1); "
                            "restoring 1200x720"));
        EXPECT_EQ(w.inner_size().value_or(fw::PhysicalSize{}), (fw::PhysicalSize{1200, 720}));

        EXPECT_EQ(set_window_theme(app, w, "system", std::nullopt, "dark").error(),
                  "unknown theme system (expected \"dark\" or \"light\")");
        EXPECT_EQ(w.theme(), fw::WindowTheme::system);  // a refused argument changes nothing

        // Earlier lines are dropped so that the count below sees this call alone.
        logs.clear();
        EXPECT_TRUE(set_window_theme(app, w, " Light ", ChromeColors{"#ff0000", "nope"}, "dark").has_value());
        EXPECT_EQ(w.theme(), fw::WindowTheme::dark);  // the saved setting wins over the argument
        EXPECT_EQ(theme_variant(w), "dark");
        // Exactly one warning means the caption's #ff0000 was accepted and only the border was
        // refused; the call as a whole still succeeds.
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                [](const std::string& l) { return l.find("chrome colour ignored") != std::string::npos; }),
                  1);
        EXPECT_TRUE(has_log("vorn_desktop_lib::window: window chrome colour ignored: expected #rrggbb, got nope"));

        // Here too the setting wins: "dark" is a valid argument, but the saved "system" decides,
        // and the variant is cleared.
        EXPECT_TRUE(set_window_theme(app, w, "dark", std::nullopt, "system").has_value());
        EXPECT_EQ(w.theme(), fw::WindowTheme::system);
        EXPECT_EQ(theme_variant(w), "");
      },
  });
  EXPECT_EQ((*built)->run(), 0);
}

// All readings are taken inside the setup and compared after run() has returned.
TEST(MainWindowGui, carries_every_icon_size_and_the_acceleration_policy) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  std::vector<std::string> logs;
  fw::AppConfig config;
  fw::WindowConfig main;
  main.label = "main";
  config.windows.push_back(main);
  for (const auto& icon : context::app_icon_images()) {
    config.icons.push_back(fw::RgbaImage{static_cast<int>(icon.width), static_cast<int>(icon.height),
                                         {icon.rgba.begin(), icon.rgba.end()}});
  }
  config.acceleration = fw::Acceleration::never;
  config.log = [&](std::string_view target, fw::LogLevel, std::string_view message) {
    logs.push_back(std::string(target) + ": " + std::string(message));
  };
  std::vector<int> sizes;
  // Starts at the opposite of the expected value, so the final check cannot pass unless the setup
  // really read the policy.
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  config.setup = [&](fw::AppHandle& app) -> Result<void, std::string> {
    fw::Window* window = app.window("main");
    // Empties the list first, so the sizes read back come from apply_window_icons and not from an
    // earlier call.
    gtk_window_set_icon_list(window->native_window(), nullptr);
    apply_window_icons(app, *window);
    GList* list = gtk_window_get_icon_list(window->native_window());
    for (GList* item = list; item != nullptr; item = item->next) {
      auto* pixbuf = GDK_PIXBUF(item->data);
      // Icons must be square, which is why the width alone stands for the size below.
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
      sizes.push_back(gdk_pixbuf_get_width(pixbuf));
    }
    // The list belongs to the caller but the pixbufs in it do not, so only the list cells are
    // freed.
    g_list_free(list);
    policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(window->native_webview()));
    app.exit(0);
    return {};
  };
  auto built = fw::App::build(std::move(config));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)->run(), 0);
  // The vectors compare in order, so the icons must also come back from smallest to largest.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "vorn_desktop_lib::window::imp: window icons set for 96 dpi"),
            logs.end());
  for (const auto& line : logs) EXPECT_EQ(line.find("not found"), std::string::npos) << line;
}

}  // namespace
}  // namespace vorn::desktop::window
