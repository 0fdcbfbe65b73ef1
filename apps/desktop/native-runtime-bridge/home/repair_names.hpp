#pragma once

// The names that order and classify the walk over a home being repaired. They
// never approve an object: every object is inspected on its own.

#include <optional>
#include <string>
#include <string_view>

#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

// The class of a top-level entry of a home, which orders the repair's visits.
enum class HomeEntryClass { profiles = 0, known_folder = 1, other = 2 };

// "profiles", then the daemon's other top-level folders, then anything else (a
// name that is not UTF-8 included); ASCII letters in any case.
[[nodiscard]] HomeEntryClass classify_home_entry(std::string_view name);
// A top-level entry the daemon makes (folders, "vorn.db", "master.key",
// "vornd.log"); ASCII letters in any case, UTF-8 only.
[[nodiscard]] bool is_known_home_entry(std::string_view name);
// The daemon's top-level folder, in lower case.
[[nodiscard]] std::optional<std::string> known_top_folder(std::string_view name);
// `path` lies at least four components below `home`, under profiles/<x>/user-data.
[[nodiscard]] bool in_profile_user_data(std::string_view home, std::string_view path);

// A failed repair step as HomeRepairFailed: "repair_denied" for EACCES,
// "repair_changed" for InvalidData, "repair_failed" otherwise.
[[nodiscard]] runtime::IoError repair_error(const runtime::IoError& cause, std::string_view path);

}  // namespace vorn::home
