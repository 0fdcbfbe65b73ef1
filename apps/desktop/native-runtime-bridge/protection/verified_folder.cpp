/*
 * Opens a folder from "/" downwards, keeps a handle and a record for each level, and later checks
 * that the same objects are still in place and unaltered. open_beneath must come first; the add
 * functions then register folders and files below the root, each opened through the held handle of
 * its parent. A recheck inspects both a fresh open by name and the held handle, working from
 * parent to child, and compares each with the stored record. The snapshot walk does this for every
 * registered object and also compares each folder's listing with the registered names. A mismatch
 * is PayloadTampered, an object no longer found is PayloadMissing.
 */
#include "protection/verified_folder.hpp"

#include <fcntl.h>

#include <algorithm>

#include "platform/no_follow.hpp"
#include "protection/rules.hpp"

namespace vorn::protection {
namespace {

IoError refusal() { return runtime::generic_refusal(); }

IoError tampered(std::string_view path) { return runtime::runtime_error(RuntimeCheckCode::PayloadTampered, path); }

// "/" already ends in a slash: "/" and "a" give "/a", and "/a" and "b" give "/a/b".
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out != "/") out += '/';
  out += name;
  return out;
}

// The "/"-separated pieces of a relative path, or nothing when it is not one.
std::optional<std::vector<std::string_view>> pieces_of(std::string_view rel) {
  // The pieces are views into the caller's text, which must outlive them. For "a/b" the slash is
  // at 1, "a" is stored and two characters are dropped; "b" then has no slash and ends the loop.
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = rel.find('/');
    const std::string_view piece = rel.substr(0, slash);
    if (!is_plain_name(piece)) return std::nullopt;
    pieces.push_back(piece);
    if (slash == std::string_view::npos) return pieces;
    rel.remove_prefix(slash + 1);
  }
}

struct ParentAndLeaf {
  std::string parent;  // empty for a top-level entry
  std::string name;
};

// Each piece is validated before the split, so both halves are plain. "lib/x/y" becomes "lib/x"
// and "y"; "y" alone has an empty parent.
IoResult<ParentAndLeaf> split_relative(std::string_view rel) {
  if (!pieces_of(rel)) return std::unexpected(refusal());
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return ParentAndLeaf{{}, std::string(rel)};
  return ParentAndLeaf{std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

// Times are left out because unrelated entries may come and go in the folders above. An ancestor's
// protection may differ from its record too, but its identity may not.
bool level_match(const FolderRecord& now, const FolderRecord& recorded) {
  return now.identity == recorded.identity && now.ancestor == recorded.ancestor &&
         (recorded.ancestor || now.protection == recorded.protection);
}

// A folder's last-write time changes whenever an entry is added, removed or renamed.
bool full_folder_match(const FolderRecord& now, const FolderRecord& recorded) {
  return level_match(now, recorded) && now.created == recorded.created && now.last_written == recorded.last_written;
}

IoResult<ObjectHandle> open_root() {
  platform::ScopedFd root = VORN_TRY(runtime::from_os(platform::open_root_handle()));
  return ObjectHandle(std::move(root), ObjectKind::folder);
}

IoResult<ObjectHandle> open_in(const ObjectHandle& parent, std::string_view name, std::string_view path) {
  auto opened = open_child_no_follow(parent, name);
  if (!opened) return std::unexpected(payload_missing_if_absent(std::move(opened).error(), path));
  return opened;
}

// A fresh open below `parent`, with the status read as it opened.
IoResult<OpenedObject> open_fresh_in(const ObjectHandle& parent, std::string_view name, std::string_view path) {
  auto opened = open_child_with_status(parent, name);
  if (!opened) return std::unexpected(payload_missing_if_absent(std::move(opened).error(), path));
  return opened;
}

IoResult<OpenedObject> open_fresh_root() {
  ObjectHandle root = VORN_TRY(open_root());
  // "/" has no parent to be opened through, so its status is queried separately to give the same
  // result as open_fresh_in.
  const platform::ObjectStatus status = VORN_TRY(runtime::from_os(platform::object_status(root.fd())));
  return OpenedObject{std::move(root), status};
}

// The held folder compared in its own mode (ancestor or strict), by `match`.
template <class Match>
IoResult<void> compare_folder(const ObjectHandle& handle, const VerifiedLevel& level, Match match, const Sid& user,
                              const platform::ObjectStatus* opened = nullptr) {
  // A fresh handle brings the status from its opening. For a held one `opened` stays null, since
  // its old status would not show later changes.
  const FolderRecord now = VORN_TRY(inspect_install_folder(handle, level.path, level.record.ancestor, user, opened));
  if (!match(now, level.record)) return std::unexpected(tampered(level.path));
  return {};
}

IoResult<ObjectHandle> open_path(std::string_view path) {
  // "/" is a level but not a canonical path of its own.
  auto opened = path == "/" ? open_root() : open_no_follow(path);
  if (!opened) return std::unexpected(payload_missing_if_absent(std::move(opened).error(), path));
  return opened;
}

// The last name of a level's path ("/" for the top level).
std::string_view leaf_of(std::string_view path) { return path == "/" ? path : path.substr(path.rfind('/') + 1); }

// A fresh open, then the held handle: a different object put at the path shows in
// the first, a change of the held object in the second. Fresh handles are opened
// one name at a time below the fresh handle of the folder above, just proved to be
// the recorded one: the walk a fresh open by path makes, shared by every object
// below instead of walked again from "/" for each.
template <class Match>
IoResult<ObjectHandle> recheck_level_below(const ObjectHandle* fresh_parent, const VerifiedLevel& level, Match match,
                                           const Sid& user) {
  // A null parent means "/" and nothing else; any other level passed without one would be compared
  // with the root folder. The fresh handle is returned so that the next level can be opened below
  // it.
  OpenedObject fresh = VORN_TRY(fresh_parent ? open_fresh_in(*fresh_parent, leaf_of(level.path), level.path)
                                             : open_fresh_root());
  VORN_TRY_VOID(compare_folder(fresh.handle, level, match, user, &fresh.status));
  VORN_TRY_VOID(compare_folder(level.handle, level, match, user));
  return std::move(fresh.handle);
}

IoResult<void> recheck_file_at(const OpenedObject& fresh, const VerifiedFile& file, std::string_view path,
                               const Sid& user) {
  // The fresh handle is inspected first, then the held one. Both must match the whole record, so a
  // replaced file and a file changed in place are each noticed.
  for (const bool held : {false, true}) {
    const FileRecord now = VORN_TRY(held ? inspect_install_file(file.handle, path, user)
                                         : inspect_install_file(fresh.handle, path, user, &fresh.status));
    if (!full_file_match(now, file.record)) return std::unexpected(tampered(path));
  }
  return {};
}

// Every level from "/" down, afresh; the fresh handle of the root.
IoResult<ObjectHandle> recheck_levels(const VerifiedFolder& folder, const Sid& user) {
  std::optional<ObjectHandle> fresh;
  for (const auto& level : folder.levels) {
    // The parent's handle is released only when the assignment runs, after the child was opened
    // below it.
    fresh = VORN_TRY(recheck_level_below(fresh ? &*fresh : nullptr, level, level_match, user));
  }
  // Relies on at least one level, which open_beneath provides by recording "/" first.
  return std::move(*fresh);
}

// The fresh handle of the registered folder `rel`'s parent: the root's for a
// top-level entry, else one `fresh` holds already (parents sort before children).
const ObjectHandle* fresh_parent_of(const std::string& rel, const ObjectHandle& root,
                                    const std::map<std::string, ObjectHandle>& fresh) {
  // "a" sorts before "a/b", so a walk in map order has stored the parent by the time a child asks
  // for it. Null means the parent was not registered, and the callers refuse.
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return &root;
  const auto found = fresh.find(rel.substr(0, slash));
  return found == fresh.end() ? nullptr : &found->second;
}

// The last level is the folder itself; "/" is the first.
const VerifiedLevel& root_level(const VerifiedFolder& folder) { return folder.levels.back(); }

// The registered folder at `rel`, the root for the empty path.
IoResult<const VerifiedLevel*> level_at(const VerifiedFolder& folder, const std::string& rel) {
  // The result points into the folder's own containers. Registering more folders does not
  // invalidate it, because std::map keeps its elements in place.
  if (rel.empty()) return &root_level(folder);
  const auto found = folder.folders.find(rel);
  if (found == folder.folders.end()) return std::unexpected(refusal());
  return &found->second;
}

// Registers each missing prefix in turn: "a/b/c" adds "a", "a/b" and "a/b/c". If a later one
// fails, the earlier ones stay registered.
IoResult<void> register_folders(VerifiedFolder& folder, std::string_view rel) {
  const auto pieces = pieces_of(rel);
  if (!pieces) return std::unexpected(refusal());
  std::string part;
  for (const std::string_view piece : *pieces) {
    const std::string parent = part;
    part = parent.empty() ? std::string(piece) : parent + "/" + std::string(piece);
    // A known folder keeps its first record and is not inspected again, so registering cannot hide
    // a change made since.
    if (folder.folders.contains(part)) continue;
    const VerifiedLevel* above = VORN_TRY(level_at(folder, parent));
    const std::string path = join(folder.root, part);
    // Opened by one name below the held parent, not by the full path, so a rename higher up cannot
    // lead to another folder.
    ObjectHandle handle = VORN_TRY(open_in(above->handle, piece, path));
    FolderRecord record = VORN_TRY(inspect_install_folder(handle, path, false));
    folder.folders.emplace(part, VerifiedLevel{path, std::move(handle), std::move(record)});
  }
  return {};
}

// `key` is the path relative to the root, `name` its last piece. emplace would leave an existing
// record in place, so callers test for the key first.
IoResult<void> register_file(VerifiedFolder& folder, const std::string& parent, const std::string& name,
                             const std::string& key) {
  const VerifiedLevel* above = VORN_TRY(level_at(folder, parent));
  const std::string path = join(folder.root, key);
  ObjectHandle handle = VORN_TRY(open_in(above->handle, name, path));
  FileRecord record = VORN_TRY(inspect_install_file(handle, path));
  folder.files.emplace(key, VerifiedFile{std::move(handle), std::move(record)});
  return {};
}

IoResult<std::set<std::string>> listing_of(const VerifiedLevel& level) {
  // A failure here, whatever its cause, leads to the second attempt below, and only that attempt's
  // error reaches the caller.
  if (auto names = platform::list_folder_of_handle(level.handle.fd())) {
    return std::set<std::string>(names->begin(), names->end());
  }
  // Without the right to search the folder, through the handle's own name.
  const platform::ScopedFd readable = VORN_TRY(reopen(level.handle, O_RDONLY | O_DIRECTORY));
  const auto names = VORN_TRY(runtime::from_os(platform::list_folder(readable.get())));
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace

// Unlike an ancestor folder, a file must match in protection too. The contents are not read; the
// recorded facts alone are compared.
bool full_file_match(const FileRecord& now, const FileRecord& recorded) {
  return now.identity == recorded.identity && now.protection == recorded.protection && now.size == recorded.size &&
         now.created == recorded.created && now.last_written == recorded.last_written;
}

// A missing name is reported before an unexpected one, each the first in sorted order. With "a"
// and "c" listed but "a" and "b" expected, the result is "b" missing, and "c" goes unmentioned.
std::optional<SnapshotDifference> find_unshared_entry(const std::set<std::string>& listed,
                                                      const std::set<std::string>& expected) {
  for (const auto& name : expected) {
    if (!listed.contains(name)) return SnapshotDifference{DifferenceKind::Missing, name};
  }
  for (const auto& name : listed) {
    if (!expected.contains(name)) return SnapshotDifference{DifferenceKind::Unexpected, name};
  }
  return std::nullopt;
}

// Without `root`, or with an empty one, each level is inspected strictly. With it, the levels
// above its last component are inspected as ancestors.
IoResult<VerifiedFolder> open_beneath(std::string_view path, std::optional<std::string_view> root) {
  std::string canonical = VORN_TRY(check_canonical_path(path));
  const auto names = pieces_of(std::string_view(canonical).substr(1));
  if (!names) return std::unexpected(refusal());
  // Components: "/" first, then each name; the levels before the root's last
  // component are ancestors.
  std::size_t ancestors = 0;
  if (root && !root->empty()) {
    // The added slash keeps "/opt" from counting as a leading part of "/optional".
    const bool leading = *root == "/" || canonical == *root || canonical.starts_with(std::string(*root) + "/");
    if (!leading || !root->starts_with('/')) return std::unexpected(refusal());
    // The slashes give the number of levels above the root's last one: "/usr/lib" has two, so "/"
    // and "/usr" are ancestors and "/usr/lib" is strict.
    ancestors = *root == "/" ? 0 : static_cast<std::size_t>(std::count(root->begin(), root->end(), '/'));
  }

  VerifiedFolder folder;
  std::string built = "/";
  ObjectHandle handle = VORN_TRY(open_root());
  // Level j is the folder after j names, which makes one level more than there are names. The
  // handle moves into `levels` before the next name is opened, so that open goes through the
  // stored one.
  for (std::size_t j = 0;; ++j) {
    FolderRecord record = VORN_TRY(inspect_install_folder(handle, built, j < ancestors));
    folder.levels.push_back(VerifiedLevel{built, std::move(handle), std::move(record)});
    if (j == names->size()) break;
    built = join(built, (*names)[j]);
    handle = VORN_TRY(open_in(folder.levels.back().handle, (*names)[j], built));
  }
  folder.root = std::move(canonical);
  return folder;
}

// Adding a folder twice succeeds and changes nothing.
IoResult<void> add_folder(VerifiedFolder& folder, std::string_view rel) { return register_folders(folder, rel); }

IoResult<void> recheck_folder(const VerifiedFolder& folder, std::string_view rel) {
  const auto pieces = pieces_of(rel);
  if (!pieces) return std::unexpected(refusal());
  const Sid user = VORN_TRY(token_sid(TokenClass::User));
  // The levels are compared without times, whereas each registered folder on the way to `rel` must
  // also have kept its creation and last-write times.
  ObjectHandle fresh = VORN_TRY(recheck_levels(folder, user));
  std::string part;
  for (const std::string_view piece : *pieces) {
    part = part.empty() ? std::string(piece) : part + "/" + std::string(piece);
    const auto found = folder.folders.find(part);
    if (found == folder.folders.end()) return std::unexpected(refusal());
    fresh = VORN_TRY(recheck_level_below(&fresh, found->second, full_folder_match, user));
  }
  return {};
}

IoResult<void> add_file(VerifiedFolder& folder, std::string_view rel) {
  const ParentAndLeaf split = VORN_TRY(split_relative(rel));
  const std::string key(rel);
  // A second call for the same file succeeds and keeps the first record, while add_executable
  // refuses a duplicate.
  if (folder.files.contains(key)) return {};
  if (!split.parent.empty()) VORN_TRY_VOID(register_folders(folder, split.parent));
  return register_file(folder, split.parent, split.name, key);
}

// Takes a single name directly in the root, so the key and the name are the same.
IoResult<void> add_executable(VerifiedFolder& folder, std::string_view name) {
  const std::string key(name);
  if (!is_plain_name(name) || folder.files.contains(key)) return std::unexpected(refusal());
  return register_file(folder, {}, key, key);
}

IoResult<const VerifiedFile*> find_file(const VerifiedFolder& folder, std::string_view rel) {
  const auto found = folder.files.find(std::string(rel));
  if (found == folder.files.end()) return std::unexpected(refusal());
  return &found->second;
}

IoResult<void> recheck_file(const VerifiedFolder& folder, std::string_view name) {
  if (!is_plain_name(name) || name.find('\\') != std::string_view::npos) return std::unexpected(refusal());
  const Sid user = VORN_TRY(token_sid(TokenClass::User));
  const ObjectHandle root = VORN_TRY(recheck_levels(folder, user));
  const std::string path = join(folder.root, name);
  const OpenedObject fresh = VORN_TRY(open_fresh_in(root, name, path));
  // Looked up after the open, so a file gone from the disk is reported as PayloadMissing even if
  // it was never registered.
  const VerifiedFile* file = VORN_TRY(find_file(folder, name));
  return recheck_file_at(fresh, *file, path, user);
}

// Inspects the held handle and compares nothing: the result describes the object opened at
// registration, even if the path now leads elsewhere.
IoResult<FileRecord> current_file_record(const VerifiedFolder& folder, std::string_view rel) {
  const VerifiedFile* file = VORN_TRY(find_file(folder, rel));
  return inspect_install_file(file->handle, join(folder.root, rel));
}

IoResult<FileIdentity> recorded_file_identity(const VerifiedFolder& folder, std::string_view rel) {
  const FileRecord record = VORN_TRY(current_file_record(folder, rel));
  // A zero index is refused, so a caller never receives it as an identity.
  if (record.identity.file_index == 0) return std::unexpected(refusal());
  return record.identity;
}

IoResult<void> walk_folder_snapshot(const VerifiedFolder& folder, std::optional<SnapshotDifference>* difference) {
  // Names first: an entry added or removed since registration is reported by name,
  // and the times, which any such change moves, are compared after each listing.
  // The process's ids are read once for the whole walk.
  const Sid user = VORN_TRY(token_sid(TokenClass::User));
  VORN_TRY_VOID(recheck_levels(folder, user));

  std::map<std::string, std::set<std::string>> expected;
  // Gives the root an entry even when nothing is registered, so its listing is still compared. The
  // next line does the same for each folder: one without registered children must be empty.
  expected[""];
  for (const auto& [rel, level] : folder.folders) expected[rel];
  // Puts the last name into its parent's set: "lib/x" adds "x" under "lib", and "lib" adds itself
  // under the empty path.
  const auto expect = [&](const std::string& rel) -> IoResult<void> {
    ParentAndLeaf split = VORN_TRY(split_relative(rel));
    expected[split.parent].insert(std::move(split.name));
    return {};
  };
  for (const auto& [rel, level] : folder.folders) VORN_TRY_VOID(expect(rel));
  for (const auto& [rel, file] : folder.files) VORN_TRY_VOID(expect(rel));

  for (const auto& [rel, names] : expected) {
    const VerifiedLevel* level = VORN_TRY(level_at(folder, rel));
    VORN_TRY_VOID(compare_folder(level->handle, *level, level_match, user));
    const std::set<std::string> listed = VORN_TRY(listing_of(*level));
    if (auto found = find_unshared_entry(listed, names)) {
      // The path and the kind are taken before `found` is moved into `difference`.
      const std::string path = join(level->path, found->name);
      const bool missing = found->kind == DifferenceKind::Missing;
      if (difference != nullptr) *difference = std::move(*found);
      return std::unexpected(missing ? runtime::runtime_error(RuntimeCheckCode::PayloadMissing, path) : tampered(path));
    }
    // Nothing changed in the folder while it was listed.
    VORN_TRY_VOID(compare_folder(level->handle, *level, full_folder_match, user));
  }

  // The root opened afresh by path once more, for the objects below it.
  const ObjectHandle root = VORN_TRY(open_path(folder.root));
  // Keeps a fresh handle for each registered folder until the walk ends, because the files are
  // opened below them afterwards.
  std::map<std::string, ObjectHandle> fresh;
  for (const auto& [rel, level] : folder.folders) {
    const ObjectHandle* parent = fresh_parent_of(rel, root, fresh);
    if (parent == nullptr) return std::unexpected(refusal());
    fresh.emplace(rel, VORN_TRY(recheck_level_below(parent, level, full_folder_match, user)));
  }
  for (const auto& [rel, file] : folder.files) {
    const std::string path = join(folder.root, rel);
    const ObjectHandle* parent = fresh_parent_of(rel, root, fresh);
    if (parent == nullptr) return std::unexpected(refusal());
    // For a top-level file rfind gives npos, and npos + 1 wraps to 0, so the whole of `rel` is the
    // name.
    const OpenedObject opened = VORN_TRY(open_fresh_in(*parent, rel.substr(rel.rfind('/') + 1), path));
    VORN_TRY_VOID(recheck_file_at(opened, file, path, user));
  }
  return {};
}

IoResult<void> verify_snapshot(const VerifiedFolder& folder) { return walk_folder_snapshot(folder, nullptr); }

Result<void, SnapshotFailure> verify_snapshot_detailed(const VerifiedFolder& folder) {
  std::optional<SnapshotDifference> difference;
  auto checked = walk_folder_snapshot(folder, &difference);
  // The difference is set only when a listing disagreed; after a changed record or a failed open
  // it is empty and the error alone tells the cause.
  if (!checked) return std::unexpected(SnapshotFailure{std::move(checked).error(), std::move(difference)});
  return {};
}

}  // namespace vorn::protection
