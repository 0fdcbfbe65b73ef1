#pragma once

// The words that name the platform this build runs on. Every record, command line
// and report takes them from here, never from a literal of its own.

#include <string_view>

namespace vorn::platform {

#if defined(__linux__)
inline constexpr std::string_view kRuntimeTarget = "linux-x64";       // descriptor, manifest, engine
inline constexpr std::string_view kProcessStartOs = "linux";          // ProcessStart tag
inline constexpr std::string_view kPlatformWord = "linux";            // device and account platform
inline constexpr std::string_view kDesktopReleasePlatform = "linux-x86_64-deb";
// The desktop release entry of this platform: os, arch and installer of the package,
// whose file is kDesktopInstallerPrefix + version + kDesktopInstallerSuffix.
inline constexpr std::string_view kDesktopReleaseOs = "linux";
inline constexpr std::string_view kDesktopReleaseArch = "x86_64";
inline constexpr std::string_view kDesktopReleaseInstaller = "deb";
inline constexpr std::string_view kDesktopInstallerPrefix = "Vorn_";
inline constexpr std::string_view kDesktopInstallerSuffix = "_amd64.deb";
inline constexpr std::string_view kRuntimeHostExecutable = "vorn";
inline constexpr std::string_view kDaemonExecutable = "vornd";
inline constexpr std::string_view kServiceMode = "linux-dedicated-unit";
inline constexpr std::string_view kAutostartProvider = "systemd-user";
inline constexpr std::string_view kFallbackDeviceName = "Vorn on Linux";
// Protection summaries come from owners, mode bits and POSIX ACLs, not access lists.
inline constexpr bool kPosixAccessControl = true;
#else
#error "no platform constants for this target yet"
#endif

}  // namespace vorn::platform
