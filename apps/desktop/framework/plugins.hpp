#pragma once

// The plug-ins the program registers, in its registration order: logging, shell,
// dialog, file system, process, updater. Logging and process answer their
// commands here, dialog and file system in dialog_plugins.cpp; the others are the
// hooks that their owners fill in.

#include "framework/app.hpp"

namespace vorn::fw::plugins {

// "plugin:log|log" {level 1..5, message, location, file, line, keyValues}: the
// page's record goes to the application's log with the target "webview".
Plugin logging();
Plugin shell();
// "plugin:dialog|open" {options}, "plugin:dialog|save" {options} and
// "plugin:dialog|message" {message, title, kind}: the desktop's chooser and message
// box, modal to the calling window, one at a time per window.
Plugin dialog();
// "plugin:fs|read_text_file" {path, options} and "plugin:fs|write_text_file" (raw
// body; headers path and options): only a path that the dialog has just answered
// to the calling window, once (file_dialogs.hpp).
Plugin file_system();
// "plugin:process|restart" and "plugin:process|exit" {code}.
Plugin process();
Plugin updater();

}  // namespace vorn::fw::plugins
