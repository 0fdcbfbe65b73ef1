#pragma once

// The GTK glue of the framework's dialogs: a file chooser (GtkFileChooserNative:
// the desktop portal where one runs, GTK's own chooser otherwise) and a message
// box, each modal to its parent and answered from its response signal, never from
// a nested main loop. Main thread.

#include <functional>
#include <memory>

#include "framework/file_dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vorn::fw::detail {

class ShownDialog;

// A dialog on screen. end_dialog takes it down without an answer; so does its
// parent window's end. Either way its callback is released unrun.
using DialogHandle = std::shared_ptr<ShownDialog>;

// done gets the choice or the cancellation, once.
DialogHandle show_chooser(GtkWindow* parent, const ChooserOptions& wanted, std::function<void(ChooserOutcome)> done);
// done gets true for OK, false when the box was closed otherwise.
DialogHandle show_message(GtkWindow* parent, const MessageOptions& wanted, std::function<void(bool)> done);
void end_dialog(const DialogHandle& dialog);

}  // namespace vorn::fw::detail
