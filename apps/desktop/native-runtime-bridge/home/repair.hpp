#pragma once

// Repairs of the runtime home: one object at a time (repair_object), the walk over
// the whole home (repair_home_tree), and the objects the candidate inspection
// marked (repair_flagged_objects). A repair recognises a shape, proves through a
// second handle that the object is still the inspected one, changes only what the
// shape allows and inspects the result; anything else is left for the inspections
// to refuse.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "home/home_inspection.hpp"
#include "installed_files/installed_runtime.hpp"
#include "protection/paths.hpp"
#include "protection/summary.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

// The object as found (nothing to change, or nothing a repair may change) or as
// repaired, still open.
struct RepairRepaired {
  protection::ObjectHandle handle;
  protection::ProtectionSummary summary;
};
// Opening or inspecting failed, and the failure is not reported.
struct RepairSkipped {};
struct RepairFailed {
  runtime::IoError error;
};
using RepairResult = std::variant<RepairRepaired, RepairSkipped, RepairFailed>;

// Per thread: whether the object being repaired lies in a profile's user data (set
// by the walk around each call), and how many objects were changed so far.
struct RepairContext {
  bool in_profile_user_data = false;
  std::uint64_t changes = 0;
};
[[nodiscard]] RepairContext& repair_context();

[[nodiscard]] RepairResult repair_object(std::string_view path);

// Still owned by root while this process is not root, and not a link (looked at
// again without following links).
[[nodiscard]] bool still_admin_owned(const protection::ProtectionSummary& summary, std::string_view path);

// What the home walk lists, repairs and looks at; the file system in
// repair_home_tree.
class RepairTree {
 public:
  virtual ~RepairTree() = default;
  // The folder's entries in listing order; an entry that could not be read is none.
  [[nodiscard]] virtual IoResult<std::vector<std::optional<std::string>>> list(const std::string& folder) = 0;
  [[nodiscard]] virtual RepairResult repair(const std::string& path) = 0;
  // Its metadata can be read without following a link.
  [[nodiscard]] virtual bool exists(const std::string& path) = 0;
  [[nodiscard]] virtual bool still_admin_owned(const protection::ProtectionSummary& summary,
                                               const std::string& path) = 0;
};

// Walks the home: at most 4096 top-level names ("profiles" first, then the other
// top folders), each repaired and some descended into; bounded by 1,000,000
// entries and 4096 changes. The first error of a known or owner-only entry is the
// result; else the first path left unrepaired is "repair_incomplete". A home that
// cannot be listed has nothing to repair.
[[nodiscard]] IoResult<void> repair_home_tree(std::string_view home, bool allow_administrator_repairs);
// The same walk over `tree`, `elevated` being the caller's right to repair
// administrators' objects.
[[nodiscard]] IoResult<void> repair_home_walk(RepairTree& tree, std::string_view home, bool elevated);

// Makes the marked home and "local" folders of `inspection` private through their
// tracked handles, each after the inspection and the payload were re-checked,
// and keeps their new protection in the inspection.
[[nodiscard]] IoResult<void> repair_flagged_objects(HomeInspection& inspection,
                                                    const installed_files::InstalledRuntime& installed);
// Takes over the tracked home or "local" folder at `index` when an elevated
// administrator's process left it owned by administrators.
[[nodiscard]] IoResult<void> take_over_admin_owned(HomeInspection& inspection, std::size_t index,
                                                   const installed_files::InstalledRuntime& installed);

}  // namespace vorn::home
