/*
 * Shows GTK file choosers and message boxes without blocking and hands the user's answer to a
 * callback. show_chooser and show_message build the GTK object, wrap it in a ShownDialog and start
 * it; the returned handle can end it early. On a response the answer is read first, then the
 * dialog is torn down, and only then does the callback run. If the parent is destroyed or
 * end_dialog comes first, the callback never runs.
 */
#include "framework/dialog_gtk.hpp"

#include <gtk/gtk.h>

#include <string>
#include <utility>

namespace vorn::fw::detail {

// Owns one reference to the GTK object. Once started, its signal connections keep it alive, so
// dropping the handle does not close the dialog.
class ShownDialog : public std::enable_shared_from_this<ShownDialog> {
 public:
  // Reads the answer while the dialog is still up; what it returns runs once the
  // dialog is gone.
  using Respond = std::function<std::function<void()>(ShownDialog& dialog, int response)>;

  ShownDialog(GObject* object, bool native) : object_(object), native_(native) {}
  ShownDialog(const ShownDialog&) = delete;
  ShownDialog& operator=(const ShownDialog&) = delete;
  ~ShownDialog() { finish(); }

  // The object must already be held by a shared_ptr, since connect() calls shared_from_this().
  // Handlers are connected before the dialog is shown.
  void start(GtkWindow* parent, Respond respond) {
    respond_ = std::move(respond);
    response_handler_ = connect(object_, "response", G_CALLBACK(&ShownDialog::on_response));
    if (parent != nullptr) {
      parent_ = parent;
      parent_handler_ = connect(G_OBJECT(parent), "destroy", G_CALLBACK(&ShownDialog::on_parent_destroy));
    }
    if (native_) {
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(object_));
    } else {
      gtk_window_present(GTK_WINDOW(object_));
    }
  }

  // Takes the dialog down; the answer, if none came yet, is released unrun.
  void finish() {
    // Makes a second call harmless, such as end_dialog after an answer. object_ is cleared before
    // the teardown, so a nested call also stops here.
    if (object_ == nullptr) return;
    auto keep = weak_from_this().lock();  // disconnecting drops the signals' references
    GObject* object = std::exchange(object_, nullptr);
    // The parent may outlive the dialog, so its handler has to go too.
    if (parent_handler_ != 0) g_signal_handler_disconnect(parent_, parent_handler_);
    g_signal_handler_disconnect(object, response_handler_);
    if (native_) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(object));
    } else {
      gtk_widget_destroy(GTK_WIDGET(object));
    }
    // Gives back the reference the constructor took over.
    g_object_unref(object);
    respond_ = nullptr;
  }

  [[nodiscard]] GObject* object() const { return object_; }

 private:
  // Each connection holds the dialog alive until it is disconnected.
  gulong connect(gpointer instance, const char* signal, GCallback callback) {
    // Each connection gets its own heap-allocated shared_ptr, which GLib deletes through the
    // notifier when the closure goes.
    return g_signal_connect_data(
        instance, signal, callback, new std::shared_ptr<ShownDialog>(shared_from_this()),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ShownDialog>*>(data); }, GConnectFlags{});
  }

  static void on_response(GObject*, int response, gpointer data) {
    // A copy, because finish() disconnects the connection that owns the pointer behind data.
    auto self = *static_cast<std::shared_ptr<ShownDialog>*>(data);
    // Held in a local, so the callable survives a finish() made while it runs.
    auto respond = std::move(self->respond_);
    std::function<void()> deliver = respond ? respond(*self, response) : nullptr;
    self->finish();
    if (deliver) deliver();
  }

  static void on_parent_destroy(GtkWidget*, gpointer data) {
    auto self = *static_cast<std::shared_ptr<ShownDialog>*>(data);
    self->finish();
  }

  GObject* object_;
  bool native_;
  GtkWindow* parent_ = nullptr;
  gulong parent_handler_ = 0;
  gulong response_handler_ = 0;
  Respond respond_;
};

namespace {

GtkFileChooserAction chooser_action(ChooserAction action) {
  switch (action) {
    case ChooserAction::open_file: return GTK_FILE_CHOOSER_ACTION_OPEN;
    case ChooserAction::select_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case ChooserAction::save: return GTK_FILE_CHOOSER_ACTION_SAVE;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

ChooserOutcome chosen(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return {};
  // A file without a native path is reported by its URI. Both calls return a string to free, and a
  // null one leaves the default outcome.
  char* text = g_file_is_native(file) ? g_file_get_path(file) : g_file_get_uri(file);
  ChooserOutcome outcome;
  if (text != nullptr) outcome = ChooserOutcome{ChooserOutcome::Kind::chosen, text};
  g_free(text);
  g_object_unref(file);
  return outcome;
}

}  // namespace

DialogHandle show_chooser(GtkWindow* parent, const ChooserOptions& wanted, std::function<void(ChooserOutcome)> done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(wanted.title ? wanted.title->c_str() : nullptr, parent,
                                                             chooser_action(wanted.action), nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, wanted.local_only);
  for (const auto& filter : wanted.filters) {
    // The chooser takes over the new filter's floating reference, so there is no unref here.
    GtkFileFilter* made = gtk_file_filter_new();
    gtk_file_filter_set_name(made, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(made, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, made);
  }
  if (wanted.folder) gtk_file_chooser_set_current_folder(chooser, wanted.folder->c_str());
  if (wanted.action == ChooserAction::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, wanted.confirm_overwrite);
    if (wanted.name) gtk_file_chooser_set_current_name(chooser, wanted.name->c_str());
  }
  auto dialog = std::make_shared<ShownDialog>(G_OBJECT(native), true);
  // Any response but accept still calls done, with a default outcome. The choice is copied out
  // here because the chooser no longer exists when the returned function runs.
  dialog->start(parent, [done = std::move(done)](ShownDialog& shown, int response) -> std::function<void()> {
    ChooserOutcome outcome;
    if (response == GTK_RESPONSE_ACCEPT) outcome = chosen(GTK_FILE_CHOOSER(shown.object()));
    return [done, outcome = std::move(outcome)] { done(outcome); };
  });
  return dialog;
}

DialogHandle show_message(GtkWindow* parent, const MessageOptions& wanted, std::function<void(bool)> done) {
  const GtkMessageType type = wanted.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                              : wanted.kind == MessageKind::error ? GTK_MESSAGE_ERROR
                                                                : GTK_MESSAGE_INFO;
  // The message goes in through "%s", so a percent sign in it, as in "50% done", is shown
  // literally.
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", wanted.message.c_str());
  if (wanted.title) gtk_window_set_title(GTK_WINDOW(box), wanted.title->c_str());
  g_object_ref(box);  // GTK's own reference goes when the box is destroyed
  auto dialog = std::make_shared<ShownDialog>(G_OBJECT(box), false);
  dialog->start(parent, [done = std::move(done)](ShownDialog&, int response) -> std::function<void()> {
    // Closing the box without pressing OK gives another response, so done receives false.
    const bool ok = response == GTK_RESPONSE_OK;
    return [done, ok] { done(ok); };
  });
  return dialog;
}

// Accepts an empty handle and a dialog that has already ended.
void end_dialog(const DialogHandle& dialog) {
  if (dialog) dialog->finish();
}

}  // namespace vorn::fw::detail
