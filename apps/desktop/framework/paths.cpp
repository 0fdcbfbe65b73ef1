/*
 * Works out folder paths from the environment and from the running executable's link, giving an
 * error text where that fails. The choice between environment values is a function of its
 * arguments alone; the environment is read afresh at each call.
 */
#include "framework/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vorn::fw {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool absolute(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

}  // namespace

Result<std::string, std::string> resolve_app_config_dir(const std::optional<std::string>& xdg_config_home,
                                                        const std::optional<std::string>& home,
                                                        std::string_view identifier) {
  // The identifier must stay a single folder name: with a slash or ".." the join below would lead
  // to some other folder.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return std::unexpected(std::string(kUnknownPath));
  }
  std::filesystem::path base;
  if (absolute(xdg_config_home)) {
    base = *xdg_config_home;
  } else if (absolute(home)) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::unexpected(std::string(kUnknownPath));
  }
  // With XDG_CONFIG_HOME unset, HOME "/home/u" and identifier "app" give "/home/u/.config/app".
  // The folder is not created or checked.
  return (base / identifier).string();
}

Result<std::string, std::string> app_config_dir(std::string_view identifier) {
  return resolve_app_config_dir(env("XDG_CONFIG_HOME"), env("HOME"), identifier);
}

Result<std::string, std::string> resource_dir() {
  std::error_code error;
  // With the error_code argument a failed read is reported in error instead of being thrown.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return exe.parent_path().string();
}

}  // namespace vorn::fw
