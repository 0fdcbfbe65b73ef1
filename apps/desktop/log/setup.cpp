/*
 * Tries out the log folder, keeps the reason for a refusal, and installs either the rotating file
 * or standard output as the only sink. The trial goes through the same steps the sink needs later:
 * opening the folder, appending to the active file and listing the names.
 */
#include "log/setup.hpp"

#include <atomic>

#include "log/install.hpp"
#include "log/sinks.hpp"
#include "platform/file_tree.hpp"

namespace vorn::desktop::log {
namespace fs = std::filesystem;

LogFolderCheck check_log_folder(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  auto refuse = [](const platform::OsError& error) {
    return LogFolderCheck{std::nullopt, error.message()};
  };
  auto opened = platform::FolderHandle::open_private(*folder);
  if (!opened) return refuse(opened.error());
  if (auto file = opened->open_append(kActiveFileName); !file) return refuse(file.error());
  if (auto listing = opened->list(); !listing) return refuse(listing.error());
  return LogFolderCheck{*folder, std::nullopt};
}

namespace {
std::atomic<const std::string*> problem_text{nullptr};
}

bool set_log_file_problem(std::string problem) {
  // Once published, the string is never freed or changed, so the view log_file_problem hands out
  // stays valid for the rest of the process. A text that loses the exchange was never visible and
  // is deleted.
  auto* text = new std::string(std::move(problem));
  const std::string* expected = nullptr;
  if (problem_text.compare_exchange_strong(expected, text, std::memory_order_acq_rel)) return true;
  delete text;
  return false;
}

std::string_view log_file_problem() {
  const auto* text = problem_text.load(std::memory_order_acquire);
  return text ? std::string_view(*text) : std::string_view();
}

StartupLog set_up_logging(const std::optional<fs::path>& logs_folder) {
  auto first = check_log_folder(logs_folder);
  if (first.problem) set_log_file_problem(*first.problem);
  std::shared_ptr<spdlog::sinks::sink> sink;
  // The second check decides only the sink. The result returned still reports the first check, so
  // a folder that fails only here is named there while records go to standard output.
  if (first.folder && check_log_folder(first.folder).folder) {
    sink = std::make_shared<RotatingFileSink>(*first.folder);
  } else {
    sink = make_stdout_sink();
  }
  install_sinks({std::move(sink)});
  return StartupLog{first.folder, first.problem};
}

}  // namespace vorn::desktop::log
