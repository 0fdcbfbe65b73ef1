/*
 * Decides whether the data home may move to a given folder, then creates that folder and copies
 * the tree. check_change_data_dir runs the checks in order, from the cheap ones on the text to
 * those that read the disk, and returns the accepted folder. copy_data_home tests containment
 * again because the file system can change between the two calls. Copying and measuring both walk
 * with a stack of relative names and reopen each folder from the root handle; the copy stops at
 * the first error, while measuring skips what it cannot read.
 */
#include "lib/data_dir.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon/paths/data_home.hpp"
#include "lib/commands_text.hpp"
#include "settings/text.hpp"

namespace vorn::desktop {
namespace {

namespace fs = std::filesystem;
using platform::EntryInfo;
using platform::EntryKind;
using platform::FolderHandle;
using platform::OsError;

// Compares whole components, so /data/vorn2 does not count as lying under /data/vorn. A path is
// also a prefix of itself, which callers must allow for.
bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string with_error(std::string_view what, const fs::path& path, const OsError& error) {
  std::string out(what);
  out.append(path.string()).append(": ").append(error.message());
  return out;
}

#ifdef VORN_TEST_HOOKS
// Negative means no fault; otherwise the number of files that may be copied before copy_file
// fails.
std::atomic<std::int64_t> g_fault_after{-1};
#endif

// A folder below a walk's root, as the names that lead there from the root. Walks
// keep these on their stack, not open folders: a deep tree costs memory for names,
// never one descriptor per level.
using RelativeFolder = std::vector<std::string>;

fs::path below(const fs::path& root, const RelativeFolder& names) {
  fs::path out = root;
  for (const auto& name : names) out /= name;
  return out;
}

RelativeFolder child_of(const RelativeFolder& parent, const std::string& name) {
  RelativeFolder child = parent;
  child.push_back(name);
  return child;
}

// Copies the data home below `source` into `target`, depth first with a stack of
// folders; the entries of a folder are copied in the order its listing yields them.
struct CopyJob {
  const FolderHandle& source;
  fs::path source_path;
  const FolderHandle& target;
  fs::path target_path;
  EntryInfo target_root;  // the new folder: never copied into itself
  std::uint64_t files = 0;
  // Folders made in the new tree with the mode of their original, applied once
  // everything below them is copied (a read-only original would refuse its children).
  std::vector<std::pair<RelativeFolder, std::uint32_t>> made;

  // Device and inode identify the folder itself, so it is recognised under whatever name or path
  // the walk meets it.
  bool is_target_root(const EntryInfo& info) const {
    return info.device == target_root.device && info.inode == target_root.inode;
  }

  Result<void, OsError> copy_file(const FolderHandle& from, const std::string& name,
                                  const FolderHandle& to, std::uint32_t mode) {
#ifdef VORN_TEST_HOOKS
    const std::int64_t after = g_fault_after.load();
    // With after at 2, files is 0 and 1 for the first two copies, which pass; the third finds 2 >=
    // 2 and fails.
    if (after >= 0 && files >= static_cast<std::uint64_t>(after)) return fail(OsError{EIO});
#endif
    VORN_TRY_VOID(to.copy_file_from(from, name, name, mode));
    ++files;
    return {};
  }

  // Copies one folder's entries; the folders among them go to `children`.
  Result<void, std::string> copy_folder(const RelativeFolder& folder, std::vector<RelativeFolder>& children) {
    const fs::path from_path = below(source_path, folder);
    const fs::path to_path = below(target_path, folder);
    // Only a failure on the data home's root gets the words; below it the message is the path and
    // the reason.
    const std::string_view unreadable = folder.empty() ? "cannot read " : "";
    auto from = source.open_descendant(folder);
    if (!from) return fail(with_error(unreadable, from_path, from.error()));
    auto to = target.open_descendant(folder);
    if (!to) return fail(with_error("cannot create ", to_path, to.error()));
    auto listing = from->list();
    if (!listing) return fail(with_error(unreadable, from_path, listing.error()));
    for (const std::string& name : listing->names) {
      auto info = from->child_info(name);
      if (!info) return fail(with_error("", from_path / name, info.error()));
      // The exclusions hold at the top level only: a folder named logs further down is copied.
      if (folder.empty() && stays_behind(name, info->kind)) continue;
      switch (info->kind) {
        case EntryKind::link:
        case EntryKind::other:  // sockets, pipes and devices hold no data to copy
          continue;
        case EntryKind::file:
          if (auto copied = copy_file(*from, name, *to, info->mode); !copied) {
            return fail("cannot copy " + (from_path / name).string() + " to " + (to_path / name).string() + ": " +
                        copied.error().message());
          }
          continue;
        case EntryKind::folder:
          break;
      }
      // Reached for folders only, and before this child is created in the new tree, so the walk
      // cannot descend into its own output.
      if (is_target_root(*info)) return fail(std::string("the new data folder cannot be inside the current one"));
      if (auto made_now = to->make_child_folder(name); !made_now) {
        return fail(with_error("cannot create ", to_path / name, made_now.error()));
      }
      children.push_back(child_of(folder, name));
      made.emplace_back(children.back(), info->mode);
    }
    // A listing that broke off still has its names copied first, then fails the whole job rather
    // than passing as complete.
    if (listing->read_error) return fail(listing->read_error->message());
    return {};
  }

  Result<void, std::string> run() {
    std::vector<RelativeFolder> stack{RelativeFolder{}};
    while (!stack.empty()) {
      const RelativeFolder folder = std::move(stack.back());
      stack.pop_back();
      std::vector<RelativeFolder> children;
      VORN_TRY_VOID(copy_folder(folder, children));
      // Last pushed, first walked: the folders go in the order they were listed.
      stack.insert(stack.end(), std::make_move_iterator(children.rbegin()),
                   std::make_move_iterator(children.rend()));
    }
    // Deepest first: a folder gets its mode after every folder below it.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      // Parents enter made before their children, so with a, then a/b recorded, a/b is handled
      // first and is reached while a still has the mode it was created with.
      auto folder = target.open_descendant(it->first);
      Result<void, OsError> moded = folder ? folder->set_mode(it->second) : fail(folder.error());
      if (!moded) return fail(with_error("cannot create ", below(target_path, it->first), moded.error()));
    }
    return {};
  }
};

}  // namespace

Result<fs::path, std::string> read_new_data_dir(std::string_view new_dir) {
  const std::string_view trimmed = text::trim_white_space(new_dir);
  if (trimmed.empty()) return fail(std::string("choose a folder first"));
  const fs::path folder{std::string(trimmed)};
  if (!folder.is_absolute()) return fail(std::string("the new data folder must be an absolute path"));
  // Checked, saved and used in the one form a data home has at every start.
  return daemon::canonical_data_home(folder);
}

// The path /a/./b/ yields "/", "a" and "b": iterating a path gives an empty last part for a
// trailing slash. A ".." stays as written.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

fs::path resolve_real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  // An error falls back to a purely textual clean-up, so callers still get a path to compare,
  // possibly with links unresolved.
  return ec ? path.lexically_normal() : real;
}

Result<void, std::string> check_new_dir_placement(const fs::path& current, const fs::path& new_dir,
                                                  const fs::path& real_current,
                                                  const fs::path& real_new) {
  const std::array<std::pair<std::vector<std::string>, std::vector<std::string>>, 2> forms{{
      {path_components(current), path_components(new_dir)},
      {path_components(real_current), path_components(real_new)},
  }};
  // True when the test holds for either pair, so the written or the resolved form alone is enough
  // to refuse.
  auto any = [&](auto&& holds) {
    return std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return holds(f.first, f.second); });
  };
  // Equality has to come first, since starts_with also holds for equal paths and would give the
  // wrong message. With /d/vorn as the current folder, /d/vorn/new is refused as inside it, /d as
  // containing it, and /d/vorn2 passes.
  if (any([](const auto& cur, const auto& nw) { return cur == nw; })) {
    return fail(std::string("that is already the data folder"));
  }
  if (any([](const auto& cur, const auto& nw) { return starts_with(nw, cur); })) {
    return fail(std::string("the new data folder cannot be inside the current one"));
  }
  if (any([](const auto& cur, const auto& nw) { return starts_with(cur, nw); })) {
    return fail(std::string("the new data folder cannot contain the current one"));
  }
  return {};
}

NewDirState probe_new_dir(const fs::path& new_dir) {
  NewDirState state;
  std::error_code ec;
  // Follows links, so a link to a folder is probed as a folder. A path whose status cannot be read
  // is reported as missing.
  const auto status = fs::status(new_dir, ec);
  if (ec || !fs::exists(status)) return state;
  if (!fs::is_directory(status)) {
    state.kind = NewDirState::Kind::file;
    return state;
  }
  state.kind = NewDirState::Kind::folder;
  auto folder = FolderHandle::open(new_dir);
  if (!folder) {
    state.listing_error = folder.error().message();
    return state;
  }
  auto listing = folder->list();
  if (!listing) {
    state.listing_error = listing.error().message();
    return state;
  }
  // A listing that failed partway counts as having entries, so a folder not known to be empty is
  // refused by check_new_dir_target.
  state.has_entries = !listing->names.empty() || listing->read_error.has_value();
  return state;
}

Result<void, std::string> check_new_dir_target(const fs::path& new_dir, const NewDirState& state) {
  using Kind = NewDirState::Kind;
  if (state.kind == Kind::file) return fail(new_dir.string() + " is a file, not a folder");
  if (state.kind == Kind::folder) {
    if (state.listing_error) return fail("cannot read " + new_dir.string() + ": " + *state.listing_error);
    if (state.has_entries) return fail(new_dir.string() + " is not empty; choose an empty or new folder");
  }
  return {};
}

Result<fs::path, std::string> check_change_data_dir(bool home_from_env, const fs::path& current,
                                                    std::string_view new_dir) {
  if (home_from_env) {
    return fail(std::string(
        "VORN_HOME is set in the environment and overrides this setting; unset it first"));
  }
  auto folder = read_new_data_dir(new_dir);
  if (!folder) return folder;
  // Resolved just for the comparison; the folder returned keeps the form read_new_data_dir gave
  // it.
  VORN_TRY_VOID(check_new_dir_placement(current, *folder, resolve_real_path(current),
                                        resolve_real_path(*folder)));
  VORN_TRY_VOID(check_new_dir_target(*folder, probe_new_dir(*folder)));
  return folder;
}

// The kind matters: a file called logs is copied, and so is a folder called vornd.token.
bool stays_behind(std::string_view name, EntryKind kind) {
  if (kind == EntryKind::folder) return name == "logs";
  return name == "vornd.token" || name == "vornd.pid" || name == "vorn.db-shm";
}

Result<std::uint64_t, std::string> copy_data_home(const fs::path& current, const fs::path& new_dir,
                                                  bool move_data) {
  // Comes before the containment test because a folder's real path can be resolved in full only
  // once it exists. A failure after this step leaves the folder in place.
  if (auto made = platform::create_private_folders(new_dir); !made) {
    return fail(with_error("cannot create ", new_dir, made.error()));
  }
  auto target = FolderHandle::open(new_dir);
  if (!target) return fail(with_error("cannot create ", new_dir, target.error()));
  // The data home is private whatever the chosen folder allowed before.
  if (auto moded = target->set_mode(0700); !moded) return fail(with_error("cannot create ", new_dir, moded.error()));
  // Made (or found) now: the folder may not lie inside the current one by any way of
  // reaching it, a link created since the checks included.
  const auto real_target = resolve_real_path(new_dir);
  const auto real_current = resolve_real_path(current);
  // Also true when both resolve to the same folder, so the data home is not copied onto itself.
  if (starts_with(path_components(real_target), path_components(real_current))) {
    return fail(std::string("the new data folder cannot be inside the current one"));
  }
  // The new folder exists and is private at this point, so starting empty needs nothing more.
  if (!move_data) return std::uint64_t{0};

  auto source = FolderHandle::open(current);
  if (!source) return fail(with_error("cannot read ", current, source.error()));
  auto root_info = target->info();
  if (!root_info) return fail(with_error("cannot create ", new_dir, root_info.error()));
  // The job keeps references to both handles, so source and target must outlive it.
  CopyJob job{*source, current, *target, new_dir, *root_info, 0, {}};
  VORN_TRY_VOID(job.run());
  return job.files;
}

// A best-effort sum: a root that cannot be opened gives 0, and entries whose info cannot be read
// add nothing. stays_behind is not applied, so logs are counted here although the copy leaves them
// out.
std::uint64_t measure_data_home(const fs::path& folder) {
  auto root = FolderHandle::open(folder);
  if (!root) return 0;
  std::uint64_t total = 0;
  std::vector<RelativeFolder> stack{RelativeFolder{}};
  while (!stack.empty()) {
    const RelativeFolder relative = std::move(stack.back());
    stack.pop_back();
    auto opened = root->open_descendant(relative);
    if (!opened) continue;
    auto listing = opened->list();
    if (!listing) continue;
    for (const std::string& name : listing->names) {
      auto info = opened->child_info(name);
      if (!info || info->kind == EntryKind::link) continue;
      if (info->kind == EntryKind::folder) {
        stack.push_back(child_of(relative, name));
      } else {
        total += info->size;
      }
    }
  }
  return total;
}

#ifdef VORN_TEST_HOOKS
void inject_copy_fault_after(std::optional<std::uint64_t> files) {
  // 0 makes the very first file fail; -1 is the off value copy_file tests for.
  g_fault_after.store(files ? static_cast<std::int64_t>(*files) : -1);
}
#endif

}  // namespace vorn::desktop
