// The dialog and text-file plug-ins, and the desktop's own file chooser.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/dialog_gtk.hpp"
#include "framework/file_chooser.hpp"
#include "framework/file_dialogs.hpp"
#include "framework/js_text.hpp"
#include "framework/json_args.hpp"
#include "framework/plugin_access.hpp"
#include "framework/plugins.hpp"

namespace vorn::fw {

namespace detail {

// The dialogs of every window and what they granted. Main thread.
struct FileDialogs {
  // One open dialog: the handle that can take it down and the page's reply still waiting for its
  // outcome. The reply leaves the entry by one of two ways, answered or document_ended, and both
  // remove the entry.
  struct Showing {
    DialogHandle dialog;
    Reply reply;
  };
  // What the user chose, kept per window, so that the fs commands can check a path against it.
  PickedFiles picked;
  // Keyed by window label, which limits a window to one dialog at a time.
  std::map<std::string, Showing, std::less<>> showing;
  // Windows whose end is already being listened for, so that a second dialog does not connect the
  // handlers again.
  std::set<std::string, std::less<>> watched;

  // The reply of the window's dialog, which has just answered; none when the
  // dialog ended with its document.
  std::optional<Reply> answered(std::string_view window) {
    // The entry is removed before the reply is used, so the window can open its next dialog as
    // soon as the page hears the answer.
    auto it = showing.find(window);
    if (it == showing.end()) return std::nullopt;
    Reply reply = std::move(it->second.reply);
    showing.erase(it);
    return reply;
  }

  // The window's document is gone: its grants go, and a dialog it showed ends
  // without granting anything.
  void document_ended(std::string_view window) {
    // Grants are dropped even when no dialog is open, because a new document in the same window
    // must not inherit paths picked for the old one.
    picked.forget(window);
    auto it = showing.find(window);
    if (it == showing.end()) return;
    // Moved out and erased before the dialog is taken down, so a callback arriving meanwhile finds
    // no entry and cannot answer or grant.
    Showing ended = std::move(it->second);
    showing.erase(it);
    end_dialog(ended.dialog);
    // The same value a cancelled chooser gives; for a message box it stands beside true and false.
    std::move(ended.reply).resolve("null");
  }
};

}  // namespace detail

namespace {

using detail::ChooserAction;
using detail::ChooserOutcome;
using detail::FileDialogs;
using detail::JsonArgs;

constexpr std::string_view kTarget = "vorn_desktop_lib::framework";

std::shared_ptr<FileDialogs> dialogs_of(AppHandle& app) {
  if (auto dialogs = app.state<FileDialogs>()) return dialogs;
  app.manage(std::make_shared<FileDialogs>());
  // Read back from the app, so that the caller works on the instance the app holds.
  return app.state<FileDialogs>();
}

// What a signal handler needs to reach the dialogs. The pointer is weak so that a connected signal
// does not keep the dialogs alive after the app lets them go.
struct WindowWatch {
  std::weak_ptr<FileDialogs> dialogs;
  std::string label;
};

// GLib calls this when the closure of a connection is released, which makes each connection the
// owner of its own WindowWatch.
void release_watch(gpointer data, GClosure*) { delete static_cast<WindowWatch*>(data); }

void watch_ended(gpointer data) {
  auto* watch = static_cast<WindowWatch*>(data);
  if (auto dialogs = watch->dialogs.lock()) dialogs->document_ended(watch->label);
}

// A new document is committed where the webview drops the old one's listeners.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Earlier load events do not count: until the commit the old document is still the one shown,
  // and its dialog and grants stay.
  if (event == WEBKIT_LOAD_COMMITTED) watch_ended(data);
}

void on_window_destroy(GtkWidget*, gpointer data) { watch_ended(data); }

void watch_window(AppHandle& app, const std::shared_ptr<FileDialogs>& dialogs, const std::string& label) {
  if (dialogs->watched.contains(label)) return;
  Window* window = app.window(label);
  // Nothing is recorded for a window that cannot be watched yet, so its next dialog tries again.
  if (window == nullptr || window->native_webview() == nullptr) return;
  dialogs->watched.insert(label);
  // Two signals cover the two ways a document ends: the webview loads another one, or the window
  // goes. Each gets a separate WindowWatch because each connection deletes its own.
  g_signal_connect_data(window->native_webview(), "load-changed", G_CALLBACK(on_load_changed),
                        new WindowWatch{dialogs, label}, &release_watch, GConnectFlags{});
  g_signal_connect_data(window->native_window(), "destroy", G_CALLBACK(on_window_destroy),
                        new WindowWatch{dialogs, label}, &release_watch, GConnectFlags{});
}

// Rejections travel as JSON, so plain text is quoted here. Text that is already JSON must go to
// the reply directly, or the page would see it quoted twice.
void reject(Invocation& invocation, std::string_view text) { std::move(invocation.reply).reject(json_quote(text)); }

void refuse_arguments(Invocation& invocation, std::string_view plugin, std::string_view command,
                      std::string_view reason) {
  std::move(invocation.reply).reject(detail::invalid_args(plugin, command, reason));
}

// Turns an outcome into the page's answer, recording the grant on the way. Both results of
// answer_pick are JSON already, so neither is quoted again.
void answer(FileDialogs& dialogs, std::string_view window, ChooserAction action, const ChooserOutcome& outcome,
            Reply reply) {
  auto answered = detail::answer_pick(dialogs.picked, window, action, outcome);
  if (answered) {
    std::move(reply).resolve(std::move(*answered));
  } else {
    std::move(reply).reject(std::move(answered.error()));
  }
}

// On an empty result the invocation has already been rejected, so callers just return.
std::optional<JsonArgs> arguments(AppHandle& app, std::string_view plugin, std::string_view command,
                                  Invocation& invocation) {
  auto args = JsonArgs::parse(PluginAccess::json_context(app), invocation.args_json);
  if (!args) refuse_arguments(invocation, plugin, command, "expected an object");
  return args;
}

// Shows the chooser for the calling window, or refuses; the answer comes from its response.
void choose(AppHandle& app, std::string_view command, Invocation& invocation, const detail::ChooserOptions& wanted) {
  auto dialogs = dialogs_of(app);
  const std::string label = invocation.window_label;
  watch_window(app, dialogs, label);
  // Checked before anything is shown: a second dialog would have no place in `showing`, and its
  // reply would be lost.
  if (dialogs->showing.contains(label)) return reject(invocation, "a dialog is already open");
#ifdef VORN_TEST_HOOKS
  if (auto scripted = detail::next_scripted_answer()) {
    app.log(kTarget, LogLevel::info,
            "dialog " + std::string(command) + " answered from the test script: " + invocation.args_json);
    if (!*scripted) return reject(invocation, scripted->error());
    // A text becomes a chosen path and `closed` an ended dialog; a scripted null leaves the
    // outcome as constructed.
    ChooserOutcome outcome;
    if ((*scripted)->kind == detail::ScriptedAnswer::Kind::text) {
      outcome = ChooserOutcome{ChooserOutcome::Kind::chosen, (*scripted)->text};
    } else if ((*scripted)->kind == detail::ScriptedAnswer::Kind::closed) {
      outcome.kind = ChooserOutcome::Kind::ended;
    }
    // Goes through the same function as a real response, so a scripted path earns the same grant
    // and a later read or write of it works.
    return answer(*dialogs, label, wanted.action, outcome, std::move(invocation.reply));
  }
#else
  (void)command;
#endif
  Window* window = app.window(label);
  if (window == nullptr) return reject(invocation, "the window is gone");
  // The dialogs hold this dialog through its handle and the dialog holds the callback, so a strong
  // pointer in the callback would close a cycle. The action is copied because `wanted` is only
  // borrowed for this call.
  std::weak_ptr<FileDialogs> weak = dialogs;
  const ChooserAction action = wanted.action;
  auto shown = detail::show_chooser(window->native_window(), wanted, [weak, label, action](ChooserOutcome outcome) {
    auto now = weak.lock();
    if (!now) return;
    // No reply is left when the document ended first; the late outcome is then dropped and grants
    // nothing.
    if (auto reply = now->answered(label)) answer(*now, label, action, outcome, std::move(*reply));
  });
  // Storing the entry after the dialog is shown is enough because the response comes later from
  // the main loop, not from inside show_chooser. From here on the entry owns the reply.
  dialogs->showing.emplace(label, FileDialogs::Showing{std::move(shown), std::move(invocation.reply)});
}

// Follows the same steps as choose and shares its limit of one dialog per window, but the answer
// is a plain true or false and no path is granted.
void message(AppHandle& app, Invocation& invocation, const detail::MessageOptions& wanted) {
  auto dialogs = dialogs_of(app);
  const std::string label = invocation.window_label;
  watch_window(app, dialogs, label);
  if (dialogs->showing.contains(label)) return reject(invocation, "a dialog is already open");
  Window* window = app.window(label);
  if (window == nullptr) return reject(invocation, "the window is gone");
  std::weak_ptr<FileDialogs> weak = dialogs;
  auto shown = detail::show_message(window->native_window(), wanted, [weak, label](bool ok) {
    auto now = weak.lock();
    if (!now) return;
    if (auto reply = now->answered(label)) std::move(*reply).resolve(ok ? "true" : "false");
  });
  dialogs->showing.emplace(label, FileDialogs::Showing{std::move(shown), std::move(invocation.reply)});
}

void not_found(Invocation& invocation) { reject(invocation, "Command " + invocation.command + " not found"); }

void read_text_file(AppHandle& app, Invocation& invocation) {
  auto args = arguments(app, "fs", "read_text_file", invocation);
  if (!args) return;
  auto path = detail::read_arguments(*args);
  if (!path) return refuse_arguments(invocation, "fs", "read_text_file", path.error());
  // Taking the grant uses it up: one pick allows one read, and the page must ask the user again
  // for another. It happens here on the main thread, where the grants live, before the work moves
  // to the pool.
  if (!dialogs_of(app)->picked.take(invocation.window_label, *path, detail::Grant::read)) {
    return reject(invocation, "path not permitted");
  }
  // Disk access may be slow, so it runs on the blocking pool. The job owns the path and the reply,
  // since the invocation does not wait for it, and is mutable so that the reply can be moved out.
  boost::asio::post(app.blocking_pool(), [path = std::move(*path), reply = std::move(invocation.reply)]() mutable {
    auto bytes = detail::read_picked_file(path);
    if (bytes) {
      std::move(reply).resolve_bytes(std::move(*bytes));
    } else {
      std::move(reply).reject(json_quote(bytes.error()));
    }
  });
}

void write_text_file(AppHandle& app, Invocation& invocation) {
  auto path = detail::write_arguments(PluginAccess::json_context(app), invocation.headers, invocation.raw_body);
  if (!path) return refuse_arguments(invocation, "fs", "write_text_file", path.error());
  // A read grant does not serve here: the path must have come from a save dialog of this window.
  if (!dialogs_of(app)->picked.take(invocation.window_label, *path, detail::Grant::write)) {
    return reject(invocation, "path not permitted");
  }
  // The body is known to be present, because write_arguments refuses a call without one. It is
  // moved, not copied, as it may be large.
  boost::asio::post(app.blocking_pool(), [path = std::move(*path), bytes = std::move(*invocation.raw_body),
                                          reply = std::move(invocation.reply)]() mutable {
    auto written = detail::write_picked_file(path, bytes);
    if (written) {
      std::move(reply).resolve("null");
    } else {
      std::move(reply).reject(json_quote(written.error()));
    }
  });
}

#ifdef VORN_TEST_HOOKS
// The request as JSON for the test log, for example {"mode":"open","title":"Key"}; a missing
// folder or an empty name is left out.
std::string describe(const FileChooserRequest& request) {
  std::string out = "{\"mode\":";
  out += request.mode == FileChooserRequest::Mode::save ? "\"save\"" : "\"open\"";
  out += ",\"title\":" + json_quote(request.title);
  if (request.folder) out += ",\"folder\":" + json_quote(request.folder->string());
  if (!request.suggested_name.empty()) out += ",\"suggestedName\":" + json_quote(request.suggested_name);
  out += "}";
  return out;
}
#endif

}  // namespace

namespace plugins {

Plugin dialog() {
  return Plugin{"dialog", [](AppHandle& app, std::string_view command, Invocation& invocation) {
                  // Unknown names go first, before the arguments are looked at; the choice between
                  // open and save further down relies on nothing else being left.
                  if (command != "open" && command != "save" && command != "message") return not_found(invocation);
                  auto args = arguments(app, "dialog", command, invocation);
                  if (!args) return;
                  if (command == "message") {
                    auto wanted = detail::message_arguments(*args);
                    if (!wanted) return refuse_arguments(invocation, "dialog", command, wanted.error());
                    return message(app, invocation, *wanted);
                  }
                  auto wanted = command == "open" ? detail::open_arguments(*args) : detail::save_arguments(*args);
                  if (!wanted) return refuse_arguments(invocation, "dialog", command, wanted.error());
                  choose(app, command, invocation, *wanted);
                }};
}

Plugin file_system() {
  return Plugin{"fs", [](AppHandle& app, std::string_view command, Invocation& invocation) {
                  if (command == "read_text_file") return read_text_file(app, invocation);
                  if (command == "write_text_file") return write_text_file(app, invocation);
                  not_found(invocation);
                }};
}

}  // namespace plugins

void show_file_chooser(const AppHandle& app, FileChooserRequest request, FileChooserAnswer answer) {
#ifdef VORN_TEST_HOOKS
  if (auto scripted = detail::next_scripted_answer()) {
    app.log(kTarget, LogLevel::info,
            std::string("dialog ") + (request.mode == FileChooserRequest::Mode::save ? "save" : "open") +
                " answered from the test script: " + describe(request));
    if (!*scripted) {
      // The caller has no way to receive an error, so a broken script is logged and then answered
      // like a cancellation.
      app.log(kTarget, LogLevel::error, scripted->error());
      answer(std::nullopt);
    } else if ((*scripted)->kind == detail::ScriptedAnswer::Kind::text) {
      answer(std::move((*scripted)->text));
    } else if ((*scripted)->kind == detail::ScriptedAnswer::Kind::none) {
      answer(std::nullopt);
    }
    return;  // closed: the answer is released unrun
  }
#endif
  // The options are built on the calling thread from the request alone; only the GTK part is
  // posted to the main thread.
  detail::ChooserOptions wanted;
  wanted.action = request.mode == FileChooserRequest::Mode::save ? ChooserAction::save : ChooserAction::open_file;
  if (!request.title.empty()) wanted.title = request.title;
  for (const auto& filter : request.filters) {
    detail::ChooserFilter made{filter.name, {}};
    // "*.key" becomes "*.[kK][eE][yY]", so KEY files show up as well.
    for (const auto& pattern : filter.patterns) made.patterns.push_back(detail::both_cases(pattern));
    wanted.filters.push_back(std::move(made));
  }
  if (request.folder) wanted.folder = request.folder->string();
  // A name suggested for an open request is ignored.
  if (request.mode == FileChooserRequest::Mode::save && !request.suggested_name.empty()) {
    wanted.name = request.suggested_name;
  }
  wanted.confirm_overwrite = request.confirm_overwrite;
  wanted.local_only = !request.allow_remote;
  app.post_to_main([app, wanted = std::move(wanted), answer = std::move(answer)] {
    // Looked up when the posted job runs rather than when it is queued, as the window may have
    // come or gone in between.
    Window* main = app.window("main");
    (void)detail::show_chooser(main != nullptr ? main->native_window() : nullptr, wanted,
                               [answer](ChooserOutcome outcome) {
                                 // Every other response reaches the caller as nullopt. The dialog
                                 // is not entered in `showing`, so it neither blocks a page's
                                 // dialog nor grants the page anything.
                                 if (outcome.kind == ChooserOutcome::Kind::chosen) {
                                   answer(std::move(outcome.text));
                                 } else {
                                   answer(std::nullopt);
                                 }
                               });
  });
}

}  // namespace vorn::fw
