#pragma once

// A folder of the runtime home held open with every folder above it. Every
// operation after set-up reaches the home this way: level by level from "/", never
// through a link, each level inspected before the next is opened.
//
// Linux cannot pin a path: work inside the folder goes through its handle (opens,
// renames and removals by name relative to it), and re-checks compare identities,
// so a folder renamed or replaced meanwhile is never written by mistake.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::protection {

struct HeldFolder {
  std::string home;                 // canonical
  std::vector<ObjectHandle> chain;  // "/" first, the home last
  std::optional<std::string> leaf;  // "local", "cloud" or "device"; none: the home itself
  ObjectHandle handle;              // the leaf (or the home) opened for listing, flushing and work by name

  // The folder worked in: the home, joined with the leaf when there is one.
  [[nodiscard]] std::string folder_path() const;
};

// How an open failed for good, for open_failure_error.
enum class OpenFailureClass : std::uint8_t { NotFound, Denied, Busy, Other };

// Opens `home` (canonical) and, with `leaf`, the folder of that name below it. The
// levels above the home need only be real folders with one link; the home must be
// private; the leaf must be owner-only ("cloud", "device") or private (any other).
// An open refused or busy is tried four times, 30 ms apart. Query-only opens read
// nothing but protection; on Linux they are the same walk.
[[nodiscard]] IoResult<HeldFolder> open_protected(std::string_view home, std::optional<std::string_view> leaf,
                                                  bool query_only);

// Releases the path text and closes the chain in order, then the handle.
void close_held_folder(HeldFolder& folder);

// Opens the level `name` of `parent` (whose path with it is `path`) without
// following a link, under the retry rule of the held folders; a final failure is
// mapped by open_failure_error.
[[nodiscard]] IoResult<ObjectHandle> open_held_level(const ObjectHandle& parent, const std::string& name,
                                                     std::string_view path, bool query_only);

// The error of an open of `path` that failed for good: a refused one is
// HomeUnprotected "deny_or_unsupported_ace"; a busy one in query-only mode carries
// the reason "busy"; anything else is returned as it is.
[[nodiscard]] IoError open_failure_error(IoError error, std::string_view path, OpenFailureClass failure,
                                         bool query_only);

}  // namespace vorn::protection
