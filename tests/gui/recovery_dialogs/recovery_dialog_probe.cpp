// A program on the framework, without windows, that runs the save chooser of the
// recovery file as the sync-key commands do and prints what happens on standard
// output, one line each: "SHOWN title", "NAME name" and "FOLDER folder" once the
// chooser is on screen, then "ANSWER cancelled", "ANSWER path P" or "ANSWER error
// E", and exits.

#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "framework/app.hpp"
#include "native_sync/recovery_dialogs.hpp"

namespace {

using namespace vorn::fw;
namespace native_sync = vorn::desktop::native_sync;

std::mutex out_mutex;
void say(const std::string& line) {
  const std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

std::string owned(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Polls the program's top-level windows until a chooser is shown with its folder
// loaded, then reports it.
gboolean report_shown_chooser(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* at = windows; at != nullptr && !found; at = at->next) {
    GtkWidget* widget = GTK_WIDGET(at->data);
    if (!GTK_IS_FILE_CHOOSER(widget) || !gtk_widget_get_mapped(widget)) continue;
    // The chooser loads its folder after it is mapped.
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(widget));
    if (folder == nullptr) continue;
    found = true;
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    say(std::string("SHOWN ") + (title != nullptr ? title : ""));
    say("NAME " + owned(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(widget))));
    say("FOLDER " + owned(folder));
  }
  g_list_free(windows);
  return found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void report_answer(const native_sync::RecoveryDialogAnswer& answer) {
  if (!answer) {
    say("ANSWER error " + answer.error());
  } else if (!*answer) {
    say("ANSWER cancelled");
  } else {
    say("ANSWER path " + (*answer)->string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_exit_signals();
  AppConfig config;
  config.name = "Recovery dialog probe";
  config.version = "0.3.21";
  config.argv.assign(argv, argv + argc);
  config.assets = [](std::string_view) { return AssetResponse{404, {{"Content-Type", "text/plain"}}, "missing"}; };
  config.log = [](std::string_view target, LogLevel level, std::string_view message) {
    say("LOG " + std::string(target) + " " + std::string(level_name(level)) + " " + std::string(message));
  };
  config.setup = [](AppHandle& app) -> vorn::Result<void, std::string> {
    boost::asio::co_spawn(app.runtime(), native_sync::recovery_file_dialog_task(app),
                          [app](const std::exception_ptr& failed, native_sync::RecoveryDialogAnswer answer) {
                            if (failed) {
                              say("ANSWER error the task failed");
                            } else {
                              report_answer(answer);
                            }
                            app.exit(0);
                          });
    g_timeout_add(50, &report_shown_chooser, nullptr);
    return {};
  };
  auto app = App::build(std::move(config));
  if (!app) {
    say("BUILD failed " + app.error());
    return 3;
  }
  return (*app)->run();
}
