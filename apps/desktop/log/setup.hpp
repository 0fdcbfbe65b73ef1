#pragma once

// Choosing the log's target at start-up: desktop.log in the data home's "logs"
// folder when that folder can be used, otherwise standard output for the whole run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::desktop::log {

struct LogFolderCheck {
  std::optional<std::filesystem::path> folder;  // accepted folder
  std::optional<std::string> problem;           // why it was refused; never with a folder
};

// Creates the folder (missing ones owner-only) and makes it owner-only when it
// existed, opens desktop.log in it for appending (created owner-only when missing,
// never through a link) and opens a listing of it. Any failure refuses the folder
// with the operating-system error's text. No folder given: no folder and no problem.
[[nodiscard]] LogFolderCheck check_log_folder(const std::optional<std::filesystem::path>& folder);

// Why the log folder was refused at start-up: empty until set, and set at most once
// (a later value is discarded). Returns whether this call set it.
bool set_log_file_problem(std::string problem);
[[nodiscard]] std::string_view log_file_problem();

struct StartupLog {
  std::optional<std::filesystem::path> log_folder;  // the folder the first check accepted
  std::optional<std::string> log_problem;           // the first check's problem
};

// The start-up log set-up: checks `logs_folder` (the data home's "logs", or none
// without a data home), records a problem in log_file_problem, checks the accepted
// folder again and installs the rotating desktop.log there, or standard output.
StartupLog set_up_logging(const std::optional<std::filesystem::path>& logs_folder);

}  // namespace vorn::desktop::log
