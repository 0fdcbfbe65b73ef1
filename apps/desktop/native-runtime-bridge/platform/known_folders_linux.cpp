#include "platform/known_folders.hpp"

#include <system_error>

#include "platform/environment.hpp"

namespace vorn::platform {

std::optional<std::filesystem::path> xdg_folder(std::string_view variable) {
  auto value = environment_variable(variable);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

Result<std::filesystem::path, std::string> roaming_app_data() {
  if (auto config = xdg_folder("XDG_CONFIG_HOME")) return *config;
  auto home = environment_variable("HOME");
  if (!home || home->empty()) {
    return fail(std::string("cannot determine the user's configuration folder (HOME is not set)"));
  }
  return std::filesystem::path(*home) / ".config";
}

std::optional<std::filesystem::path> default_data_home(std::optional<std::string_view> xdg_data_home,
                                                      std::optional<std::string_view> home) {
  if (xdg_data_home && xdg_data_home->starts_with('/')) return std::filesystem::path(*xdg_data_home) / "Vorn";
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share" / "Vorn";
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace vorn::platform
