#pragma once

// The inspection of the two candidate runtime homes (the default one and the one
// asked for) before set-up reads, repairs and creates them. Every folder from "/"
// down to each home, each home and its "local" folder are opened without following
// links, recorded (identity, protection, descriptor bytes) and kept open, so one
// object reached by two paths is seen as one, and a later re-check proves that
// nothing recorded has changed. A home that is not private is accepted only in the
// shape mkdir gives, and only when it holds a fresh layout or a data home in use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protection/paths.hpp"
#include "protection/summary.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

using runtime::IoResult;

inline constexpr std::size_t kSecurityDescriptorLimit = 131072;

// What decides who may reach the object, as one byte string compared byte for
// byte: owner uid, group gid and mode & 07777 (little-endian, 4 bytes each), then
// each ACL xattr (access, default) as a 4-byte length (0xffffffff when absent)
// and its bytes; the generic refusal when that exceeds 131072 bytes. A link has
// no ACL of its own.
[[nodiscard]] IoResult<std::string> read_security_descriptor(const protection::ObjectHandle& handle);

struct TrackedObject {
  std::vector<std::string> paths;  // never two the same by same_path
  protection::ProtectionSummary protection;
  std::string descriptor;
  protection::ObjectHandle handle;
  protection::FileIdentity identity;
  bool folder = false;
  // Not private, and accepted for a repair; cleared once repaired.
  bool repair = false;
  // Opened as a home or a "local" folder: the only objects a repair may change.
  bool exclusive = false;
};

struct HomeCandidate {
  std::optional<std::size_t> home;   // index into objects; none when the home does not exist
  std::optional<std::size_t> local;  // the home's "local" folder
  std::string path;
  std::vector<protection::FileIdentity> ancestors;  // "/" first, down to the home's parent
  bool needs_repair = false;      // the home or "local" carries a repair mark; never cleared
  bool keep_local_empty = false;  // the re-check requires "local" to stay empty
  bool keep_fresh = false;        // the re-check requires the home to stay fresh
};

struct HomeInspection {
  std::vector<TrackedObject> objects;  // in the order first reached
  std::vector<std::string> absent;     // homes and "local" folders found missing
  std::vector<HomeCandidate> candidates;
};

// Inspects the default home, then the requested one, refuses nested homes when
// either needs a repair, and re-checks the whole once.
[[nodiscard]] IoResult<HomeInspection> inspect_home_candidates(std::string_view default_home,
                                                               std::string_view requested_home);

// Nothing recorded has changed: each object through its handle and through each of
// its paths, the absent paths still absent, the kept-empty and kept-fresh homes so.
[[nodiscard]] IoResult<void> recheck_home_inspection(const HomeInspection& inspection);

// Appends the candidate for `home` and the objects it reaches.
[[nodiscard]] IoResult<void> inspect_candidate(HomeInspection& inspection, std::string_view home, bool is_default);

// The index of the object at `path`, tracking it when it is new. An object reached
// again must have the same type and descriptor, and when it is now wanted
// exclusively after being passed through, it must be private.
[[nodiscard]] IoResult<std::size_t> track_object(HomeInspection& inspection, std::string_view path, bool folder,
                                                 bool exclusive);

// The home's "local" folder is missing or empty.
[[nodiscard]] IoResult<void> local_is_empty(std::string_view home);
// Every entry of the home is "logs", "device" or "local", byte for byte.
[[nodiscard]] IoResult<void> has_only_fresh_entries(std::string_view home);

}  // namespace vorn::home
