#include "log/setup.hpp"

#include <atomic>
#include <system_error>

#include "log/install.hpp"
#include "log/sinks.hpp"
#include "platform/files.hpp"

namespace vorn::desktop::log {
namespace fs = std::filesystem;

LogFolderCheck check_log_folder(const std::optional<fs::path>& folder) {
  if (!folder) return {};
  auto refuse = [](const platform::OsError& error) {
    return LogFolderCheck{std::nullopt, error.message()};
  };
  if (auto made = platform::create_private_folders(*folder); !made) return refuse(made.error());
  if (auto file = platform::AppendFile::open(*folder / kActiveFileName); !file) {
    return refuse(file.error());
  }
  std::error_code ec;
  fs::directory_iterator listing(*folder, ec);
  if (ec) return refuse(platform::OsError{ec.value()});
  return LogFolderCheck{*folder, std::nullopt};
}

namespace {
std::atomic<const std::string*> problem_text{nullptr};
}

bool set_log_file_problem(std::string problem) {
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
  if (first.folder && check_log_folder(first.folder).folder) {
    sink = std::make_shared<RotatingFileSink>(*first.folder);
  } else {
    sink = make_stdout_sink();
  }
  install_sinks({std::move(sink)});
  return StartupLog{first.folder, first.problem};
}

}  // namespace vorn::desktop::log
