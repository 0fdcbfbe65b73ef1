#pragma once

// How an engine check fails, and the text each failure shows the SDK client.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vorn::sdk_engine {

struct EngineCheckFailure {
  enum class Kind : std::uint8_t {
    invalid_inventory,
    no_default_engine,
    multiple_default_engines,
    release_mismatch,
    proof_unverified,
    file_mismatch,
    unexpected_file,
    timed_out,
  };

  Kind kind = Kind::proof_unverified;
  std::string entry_name;  // unexpected_file: the entry's name as found on disk, bytes unchanged

  friend bool operator==(const EngineCheckFailure&, const EngineCheckFailure&) = default;
};

// "The installed engine proof could not be verified." and the other fixed texts; an
// unexpected file is named by its shown name.
[[nodiscard]] std::string engine_failure_text(const EngineCheckFailure& failure);

// An entry name made safe to show: each maximal invalid UTF-8 sequence becomes one
// U+FFFD; control characters, format characters (Cf, such as a right-to-left mark)
// and U+FFFD are shown as "?"; at most 64 characters and 96 bytes, then "..." when
// anything was left out.
[[nodiscard]] std::string shown_entry_name(std::string_view name);

// The failure of a low-level step: a timed-out error (a set cancellation flag or a
// passed deadline) is timed_out, anything else proof_unverified. The file variant
// makes a not-found error file_mismatch, for registering or sizing a listed file.
[[nodiscard]] EngineCheckFailure engine_failure_from_error(const runtime::IoError& error);
[[nodiscard]] EngineCheckFailure engine_failure_from_io(const runtime::IoError& error);

}  // namespace vorn::sdk_engine
