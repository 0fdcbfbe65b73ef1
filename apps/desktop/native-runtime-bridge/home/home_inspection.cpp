/*
 * Walks each candidate home from "/" down and gathers what it meets in one shared table, where an
 * object is recognised by its file identity and not by its path. Candidates refer to the table by
 * index, so a folder reached from both homes has one entry and one repair mark. The default home
 * goes first, since the requested one is compared with it; nesting is judged once both are in, and
 * a re-check of everything closes the inspection. Nothing on disk is changed here.
 */
#include "home/home_inspection.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/error_kind.hpp"
#include "platform/no_follow.hpp"
#include "platform/xattr.hpp"
#include "protection/inspect.hpp"
#include "protection/rules.hpp"
#include "records/forms.hpp"
#include "records/path_equality.hpp"

namespace vorn::home {

using protection::ObjectHandle;
using protection::PrincipalClass;
using protection::ProtectionSummary;
using runtime::ErrorKind;
using runtime::IoError;

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  // The low byte goes first whatever the machine's byte order: mode 0755, which is 0x1ed, becomes
  // ed 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.ends_with('/')) path += '/';
  return path.append(name);
}

// The object at `path`, "/" included, opened without following a link.
IoResult<ObjectHandle> open_level(std::string_view path) {
  if (path != "/") return protection::open_no_follow(path);
  platform::ScopedFd root = VORN_TRY(runtime::from_os(platform::open_root_handle()));
  return ObjectHandle(std::move(root), protection::ObjectKind::folder);
}

// The names in the folder at `path`, reached without following a link.
IoResult<std::vector<std::string>> list_at(std::string_view path) {
  const ObjectHandle handle = VORN_TRY(protection::open_no_follow(path));
  const platform::ScopedFd folder = VORN_TRY(protection::reopen(handle, O_RDONLY | O_DIRECTORY));
  return runtime::from_os(platform::list_folder(folder.get()));
}

bool owner_is_ours(const ProtectionSummary& s) {
  return s.owner_class == PrincipalClass::CurrentUser ||
         (s.owner_class == PrincipalClass::Administrators &&
          (s.caller_is_admin || s.token_owner_class == PrincipalClass::Administrators));
}

bool private_class(PrincipalClass c) {
  return c == PrincipalClass::CurrentUser || c == PrincipalClass::LocalSystem || c == PrincipalClass::Administrators;
}

// A home or "local" folder: private, or in the shape mkdir gives and so accepted
// for a repair (true).
IoResult<bool> needs_home_repair(const ProtectionSummary& s, std::string_view path) {
  // The order decides the answer: a private folder needs nothing, an administrator-owned private
  // one gets its own "repair_denied" error with the path, and just what is left is tested for the
  // mkdir shape. Without that shape it is refused, not repaired.
  if (protection::is_private(s, true)) return false;
  if (protection::is_admin_owned_private(s)) {
    return std::unexpected(runtime::check_failure(IoError(platform::access_denied_error()),
                                                  runtime::RuntimeCheckCode::HomeRepairFailed, path, "repair_denied"));
  }
  if (!s.mkdir_shape) return std::unexpected(runtime::generic_refusal());
  return true;
}

// The "vorn.db" of a data home in use, held to the user's own protection.
bool acceptable_database(const ProtectionSummary& s) {
  // File rule, owner and entries must all hold; an empty entry list passes the last test.
  return protection::is_install_file(s) && owner_is_ours(s) &&
         std::all_of(s.entries.begin(), s.entries.end(),
                     [](const protection::AccessEntrySummary& e) { return private_class(e.principal_class); });
}

bool same_identity(const HomeInspection& inspection, const std::optional<std::size_t>& a,
                   const std::optional<std::size_t>& b) {
  // A missing index on either side gives false, so two homes that do not exist do not count as the
  // same one.
  return a && b && inspection.objects[*a].identity == inspection.objects[*b].identity;
}

bool among(const std::vector<protection::FileIdentity>& ancestors, const protection::FileIdentity& identity) {
  return std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end();
}

IoResult<void> check_nesting(const HomeInspection& inspection) {
  const HomeCandidate& d = inspection.candidates[0];
  const HomeCandidate& r = inspection.candidates[1];
  // Nesting matters just when a repair is due, and one home named twice is not nesting. With homes
  // "/a" and "/a/b", the second lists "/" and "/a" as ancestors, so the first is found there. A
  // missing home still brings its ancestors to the comparison. Both candidates must have been
  // added before this call.
  if (!d.needs_repair && !r.needs_repair) return {};
  if (same_identity(inspection, d.home, r.home)) return {};
  const bool nested = (d.home && among(r.ancestors, inspection.objects[*d.home].identity)) ||
                      (r.home && among(d.ancestors, inspection.objects[*r.home].identity));
  if (nested) return std::unexpected(runtime::generic_refusal());
  return {};
}

IoResult<void> recheck_object(const TrackedObject& object) {
  // The held handle shows whether the object itself changed; the loop over paths then shows
  // whether each name still leads to it. The handle alone would miss a folder that was renamed
  // away and replaced by another.
  const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(object.handle));
  const std::string descriptor = VORN_TRY(read_security_descriptor(object.handle));
  const auto identity = VORN_TRY(protection::file_identity(object.handle));
  if (identity != object.identity || summary.directory != object.protection.directory ||
      summary.reparse_point != object.protection.reparse_point || summary.links != object.protection.links ||
      descriptor != object.descriptor) {
    return std::unexpected(runtime::generic_refusal());
  }
  for (const auto& path : object.paths) {
    const ObjectHandle fresh = VORN_TRY(open_level(path));
    if (VORN_TRY(protection::file_identity(fresh)) != object.identity ||
        VORN_TRY(read_security_descriptor(fresh)) != object.descriptor) {
      return std::unexpected(runtime::generic_refusal());
    }
  }
  return {};
}

}  // namespace

IoResult<std::string> read_security_descriptor(const ObjectHandle& handle) {
  const auto status = VORN_TRY(runtime::from_os(platform::object_status(handle.fd())));
  // With no ACL the result is 20 bytes: 12 for uid, gid and mode, then two markers of four 0xff
  // bytes. The marker keeps an absent ACL distinct from an empty one, whose length is written as
  // 0.
  std::string bytes;
  put_u32(bytes, status.uid);
  put_u32(bytes, status.gid);
  put_u32(bytes, status.mode & 07777);
  for (const auto* name : {&platform::kAccessAclXattr, &platform::kDefaultAclXattr}) {
    std::optional<std::string> acl;
    if (handle.kind() != protection::ObjectKind::link) {
      acl = VORN_TRY(runtime::from_os(platform::read_xattr(handle.fd(), *name)));
    }
    if (!acl) {
      put_u32(bytes, 0xffffffffu);
      continue;
    }
    // Checked before the cast, so the length fits in 32 bits. The total is tested again after the
    // loop, because two ACLs within the limit can exceed it together.
    if (acl->size() > kSecurityDescriptorLimit) return std::unexpected(runtime::generic_refusal());
    put_u32(bytes, static_cast<std::uint32_t>(acl->size()));
    bytes += *acl;
  }
  if (bytes.size() > kSecurityDescriptorLimit) return std::unexpected(runtime::generic_refusal());
  return bytes;
}

IoResult<std::size_t> track_object(HomeInspection& inspection, std::string_view path, bool folder, bool exclusive) {
  // The first open only identifies the object. A known identity returns the existing index,
  // perhaps with one more path; an unknown one is opened again and kept. Entries are appended and
  // not removed here, so indexes handed out earlier stay valid.
  std::optional<std::size_t> found;
  {
    const ObjectHandle probe = VORN_TRY(open_level(path));
    const auto identity = VORN_TRY(protection::file_identity(probe));
    const std::string descriptor = VORN_TRY(read_security_descriptor(probe));
    for (std::size_t i = 0; i < inspection.objects.size() && !found; ++i) {
      TrackedObject& object = inspection.objects[i];
      if (object.identity != identity) continue;
      if (object.folder != folder || object.descriptor != descriptor) {
        return std::unexpected(runtime::generic_refusal());
      }
      // Say the default home "/u/x" passed through "/u", and "/u" is now the requested home. It is
      // accepted only if it is already private, so a folder on the way to another home does not
      // become one to repair. The entry's exclusive flag stays false.
      if (exclusive && !object.exclusive && !protection::is_private(object.protection, true)) {
        return std::unexpected(runtime::generic_refusal());
      }
      const bool known = std::any_of(object.paths.begin(), object.paths.end(),
                                     [&](const std::string& p) { return records::same_path(p, path); });
      if (!known) object.paths.emplace_back(path);
      found = i;
    }
    if (found) return *found;
    // The held handle is a second open: what was probed must be what is held.
    ObjectHandle held = VORN_TRY(open_level(path));
    const std::string first = VORN_TRY(read_security_descriptor(held));
    // The summary is taken between two descriptor reads; if they differ, the protection changed
    // meanwhile and the summary may not belong to either.
    ProtectionSummary summary = VORN_TRY(protection::inspect_protection(held));
    const std::string second = VORN_TRY(read_security_descriptor(held));
    if (first != second || first != descriptor || VORN_TRY(protection::file_identity(held)) != identity) {
      return std::unexpected(runtime::generic_refusal());
    }
    inspection.objects.push_back(TrackedObject{{std::string(path)}, std::move(summary), first, std::move(held),
                                               identity, folder, false, exclusive});
  }
  return inspection.objects.size() - 1;
}

IoResult<void> local_is_empty(std::string_view home) {
  auto names = list_at(joined(home, "local"));
  if (!names) {
    if (names.error().kind() == ErrorKind::NotFound) return {};
    return std::unexpected(std::move(names.error()));
  }
  if (!names->empty()) return std::unexpected(runtime::generic_refusal());
  return {};
}

IoResult<void> has_only_fresh_entries(std::string_view home) {
  const auto names = VORN_TRY(list_at(home));
  for (const auto& name : names) {
    if (name != "logs" && name != "device" && name != "local") return std::unexpected(runtime::generic_refusal());
  }
  return {};
}

IoResult<void> inspect_candidate(HomeInspection& inspection, std::string_view home_text, bool is_default) {
  const std::string home = VORN_TRY(protection::check_canonical_path(home_text));
  HomeCandidate candidate;
  candidate.path = home;
  // Every level from "/" down; the home is the last.
  std::vector<std::string> levels{"/"};
  // "/home/u/v" yields "/", "/home", "/home/u" and "/home/u/v". For "/" the loop finds nothing,
  // and the root itself is the home.
  for (auto slash = home.find('/', 1); slash != std::string::npos; slash = home.find('/', slash + 1)) {
    levels.push_back(home.substr(0, slash));
  }
  if (home != "/") levels.push_back(home);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string& level = levels[i];
    const bool is_home = i + 1 == levels.size();
    auto index = track_object(inspection, level, true, is_home);
    if (!index) {
      // Only the last level may be missing; a missing parent is returned as an error. The
      // candidate is still added, with its ancestors but no home index, so both candidates are
      // there for the nesting check. Its "local" is not looked up.
      if (is_home && index.error().kind() == ErrorKind::NotFound) {
        inspection.absent.push_back(home);
        inspection.candidates.push_back(std::move(candidate));
        return {};
      }
      return std::unexpected(std::move(index.error()));
    }
    // This reference must not be used after the next track_object call, which may grow the vector
    // and move its elements.
    TrackedObject& object = inspection.objects[*index];
    if (!is_home) {
      if (const auto finding = protection::passage_finding(object.protection)) {
        return std::unexpected(protection::protection_error(
            object.protection, runtime::RuntimeCheckCode::HomeUnprotected, level, *finding));
      }
      candidate.ancestors.push_back(object.identity);
      continue;
    }
    if (VORN_TRY(needs_home_repair(object.protection, home))) {
      object.repair = true;
      candidate.needs_repair = true;
    }
    candidate.home = *index;
  }

  const std::string local = joined(home, "local");
  auto local_index = track_object(inspection, local, true, true);
  if (local_index) {
    TrackedObject& object = inspection.objects[*local_index];
    if (VORN_TRY(needs_home_repair(object.protection, local))) {
      object.repair = true;
      candidate.needs_repair = true;
    }
    candidate.local = *local_index;
  } else if (local_index.error().kind() == ErrorKind::NotFound) {
    inspection.absent.push_back(local);
  } else {
    return std::unexpected(std::move(local_index.error()));
  }

  // A repair mark on either the home or its "local" folder is enough. The repair is then accepted
  // only while "local" is missing or empty, and the flag makes the re-check ask the same again.
  candidate.keep_local_empty = candidate.needs_repair;
  if (candidate.needs_repair) VORN_TRY_VOID(local_is_empty(home));

  const bool seen =
      std::any_of(inspection.candidates.begin(), inspection.candidates.end(),
                  [&](const HomeCandidate& c) { return same_identity(inspection, c.home, candidate.home); });
  // Only a requested home that differs from the default and is itself marked must show what it is;
  // a mark on "local" alone does not lead here. Either it has an acceptable "vorn.db", which joins
  // the tracked objects and so the re-check, or it has none and must hold a fresh layout. The home
  // index has a value here, since a missing home returned earlier.
  if (!is_default && !seen && inspection.objects[*candidate.home].repair) {
    auto database = track_object(inspection, joined(home, "vorn.db"), false, false);
    if (database) {
      if (!acceptable_database(inspection.objects[*database].protection)) {
        return std::unexpected(runtime::generic_refusal());
      }
    } else if (database.error().kind() == ErrorKind::NotFound) {
      VORN_TRY_VOID(has_only_fresh_entries(home));
      VORN_TRY_VOID(local_is_empty(home));
      candidate.keep_fresh = true;
    } else {
      return std::unexpected(std::move(database.error()));
    }
  }
  inspection.candidates.push_back(std::move(candidate));
  return {};
}

IoResult<HomeInspection> inspect_home_candidates(std::string_view default_home, std::string_view requested_home) {
  HomeInspection inspection;
  VORN_TRY_VOID(inspect_candidate(inspection, default_home, true));
  VORN_TRY_VOID(inspect_candidate(inspection, requested_home, false));
  VORN_TRY_VOID(check_nesting(inspection));
  // The first objects were recorded before the last ones were opened, so this pass catches a
  // change made while the walk was still under way.
  VORN_TRY_VOID(recheck_home_inspection(inspection));
  return inspection;
}

IoResult<void> recheck_home_inspection(const HomeInspection& inspection) {
  for (const auto& object : inspection.objects) VORN_TRY_VOID(recheck_object(object));
  for (const auto& path : inspection.absent) {
    auto opened = protection::open_no_follow(path);
    // Only NotFound proves absence: an open that fails for another reason, such as denied access,
    // is refused just like one that succeeds.
    if (opened || opened.error().kind() != ErrorKind::NotFound) return std::unexpected(runtime::generic_refusal());
  }
  for (const auto& candidate : inspection.candidates) {
    if (candidate.keep_local_empty) VORN_TRY_VOID(local_is_empty(candidate.path));
    if (candidate.keep_fresh) VORN_TRY_VOID(has_only_fresh_entries(candidate.path));
  }
  return {};
}

}  // namespace vorn::home
