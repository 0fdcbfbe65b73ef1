#pragma once

// The application context: everything fixed when the program is built, built once at
// start-up and handed to the framework's application builder, which keeps it until
// the program ends. Building it reads no file, network or environment and
// decompresses nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "context/app_config.hpp"
#include "context/app_icon.hpp"
#include "context/asset_store.hpp"
#include "context/capability.hpp"

namespace vorn::desktop::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// MAJOR.MINOR.PATCH with optional "-pre" and "+build"; numbers without leading zeros.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppPackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The 32 x 32 image of the application icon (4,096 bytes), referenced, not copied.
[[nodiscard]] IconImage default_window_icon();

struct CommandPermissions {
  std::span<const AllowedCommand> allowed;
  std::span<const std::string_view> denied;
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetStore> assets;
  IconImage default_window_icon;
  AppPackageInfo package_info;
  CommandPermissions permissions;
};

// Fills every member of `out`. Fails only when a literal of the program does not
// parse (the development URL, the version); the shipped literals always do, and the
// caller stops the program if they ever do not.
[[nodiscard]] Result<void> build_app_context(AppContext& out, AssetStore assets);

}  // namespace vorn::desktop::context
