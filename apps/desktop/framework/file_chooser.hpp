#pragma once

// The desktop's own file choosers (the recovery-file dialogs, for one): the GTK
// chooser the page's dialogs use, without the page's picked set.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace vorn::fw {

struct FileChooserFilter {
  std::string name;
  // Glob patterns ("*.vornkey"); every letter is matched in both cases.
  std::vector<std::string> patterns;
};

struct FileChooserRequest {
  enum class Mode { open, save };
  Mode mode = Mode::open;
  std::string title;
  std::vector<FileChooserFilter> filters;
  std::optional<std::filesystem::path> folder;  // where it starts
  std::string suggested_name;                   // save
  bool confirm_overwrite = true;                // save: ask before replacing a file
  // Lets the user choose a non-local file; the answer is then its URI.
  bool allow_remote = false;
};

// The chosen path (or URI), or nullopt when the user cancelled.
using FileChooserAnswer = std::function<void(std::optional<std::string> chosen)>;

// Shows the chooser on the main thread, transient for the window "main" when
// there is one, and returns at once. The answer runs exactly once on the main
// thread; a chooser that ends without a response (its window destroyed) releases
// it unrun. Test builds answer from VORN_TEST_DIALOG_ANSWERS, when it is set, on
// the calling thread before returning.
void show_file_chooser(const AppHandle& app, FileChooserRequest request, FileChooserAnswer answer);

}  // namespace vorn::fw
