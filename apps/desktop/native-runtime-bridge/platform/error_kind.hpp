#pragma once

// The general category of an operating-system error. One table turns the system's
// error code (errno on Linux) into its kind; callers decide by kind, never by the
// platform's own numbers.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/files.hpp"

namespace vorn::platform {

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

inline constexpr std::size_t kErrorKindCount = 42;

// The kind's name, spelled as the enumerator; diagnostics write it after " kind=".
[[nodiscard]] constexpr std::string_view error_kind_name(ErrorKind kind) {
  constexpr std::array<std::string_view, kErrorKindCount> names = {
      "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
      "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
      "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
      "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
      "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
      "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
      "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
      "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "Other", "Uncategorized"};
  return names[static_cast<std::size_t>(kind)];
}

// The kind of an operating-system error code; `Uncategorized` for a code the table
// does not name.
[[nodiscard]] ErrorKind os_error_kind(OsError error);

// The system's "access denied" code (EACCES on Linux), for refusals that stand for
// one without a failed call behind them.
[[nodiscard]] OsError access_denied_error();

}  // namespace vorn::platform
