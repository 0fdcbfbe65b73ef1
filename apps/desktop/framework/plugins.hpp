#pragma once

// The plug-ins the program registers, in its registration order: logging, shell,
// dialog, file system, process, updater. Logging and process answer their
// commands here; the others are the hooks that their owners fill in.

#include "framework/app.hpp"

namespace vorn::fw::plugins {

// "plugin:log|log" {level 1..5, message, location, file, line, keyValues}: the
// page's record goes to the application's log with the target "webview".
Plugin logging();
Plugin shell();
Plugin dialog();
Plugin file_system();
// "plugin:process|restart" and "plugin:process|exit" {code}.
Plugin process();
Plugin updater();

}  // namespace vorn::fw::plugins
