/*
 * Every repair here inspects an object first, changes it only in an expected shape and accepts the
 * change only after inspecting it again. The home walk visits the top-level names and descends
 * depth-first into some of them through a RepairTree, with its budgets, first error and first
 * problem held in one WalkState. The profile flag and the change count travel beside it in the
 * thread's RepairContext, which visit sets and reads around each repair. The repair of flagged
 * objects works on handles already tracked in a HomeInspection and must store each new protection
 * there, or its later re-checks would compare against the old one.
 */
#include "home/repair.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "home/private_access.hpp"
#include "home/repair_executor.hpp"
#include "home/repair_names.hpp"
#include "home/repair_plan.hpp"
#include "platform/no_follow.hpp"
#include "protection/identities.hpp"
#include "protection/inspect.hpp"
#include "protection/rules.hpp"

namespace vorn::home {

using runtime::ErrorKind;
using runtime::IoError;
using protection::ObjectHandle;
using protection::PrincipalClass;
using protection::ProtectionSummary;

namespace {

constexpr std::size_t kTopLevelLimit = 4096;
constexpr std::size_t kLenientEntryLimit = 4096;
constexpr std::uint64_t kChangeBudget = 4096;
constexpr std::uint64_t kEntryBudget = 1000000;
constexpr int kStrictDepthLimit = 128;
constexpr int kLenientDepthLimit = 2;

// The InvalidData kind is what repair_error later turns into "repair_changed", so a lost race is
// reported apart from a change that failed.
IoError target_changed() { return IoError(ErrorKind::InvalidData, std::string("repair target changed")); }

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
// "/h/logs" gives "logs".
std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Exact spelling counts here, unlike is_known_home_entry, which ignores ASCII case.
bool is_owner_only_entry(std::string_view name) { return name == "vornd.token" || name == "cloud" || name == "device"; }

// A second open of `path` that must reach the object of `first`.
IoResult<ObjectHandle> reopen_same(const ObjectHandle& first, std::string_view path) {
  // The path may lead elsewhere by now, so the identities of both open handles are compared before
  // anything is written through the second one.
  ObjectHandle second = VORN_TRY(protection::open_no_follow(path));
  if (VORN_TRY(protection::file_identity(second)) != VORN_TRY(protection::file_identity(first))) {
    return std::unexpected(target_changed());
  }
  return second;
}

IoResult<ProtectionSummary> remove_logon_entries(const ObjectHandle& first, std::string_view path,
                                                 const ProtectionSummary& before,
                                                 const std::vector<std::size_t>& positions) {
  const ObjectHandle write = VORN_TRY(reopen_same(first, path));
  // Only the count goes to the executor. Which entries went is proved afterwards, by comparing the
  // protection before and after at the given positions.
  VORN_TRY_VOID(remove_other_logon_entries(write, positions.size()));
  ProtectionSummary after = VORN_TRY(protection::inspect_protection(write));
  if (!logon_entries_removed(before, after, positions)) return std::unexpected(target_changed());
  return after;
}

// Carries out `plan` through a write handle proven to be the inspected object, the
// shape checked again through it first and the result after.
IoResult<ProtectionSummary> apply_plan(const ObjectHandle& first, std::string_view path,
                                       const ProtectionSummary& found, const RepairPlan& plan,
                                       bool in_profile_user_data) {
  // This plan skips the second planning below: its positions index the entries of `found`, so the
  // result has to be compared with that same summary.
  if (const auto* remove = std::get_if<PlanRemoveLogonEntries>(&plan)) {
    return remove_logon_entries(first, path, found, remove->positions);
  }
  const ObjectHandle write = VORN_TRY(reopen_same(first, path));
  const ProtectionSummary now = VORN_TRY(protection::inspect_protection(write));
  // Only the kind of plan is compared, not its contents, so the branches below work from `now` and
  // not from the earlier summary.
  if (plan_repair(now, in_profile_user_data).index() != plan.index()) return std::unexpected(target_changed());
  if (std::holds_alternative<PlanReplace>(plan)) {
    VORN_TRY_VOID(set_private_owner_and_dacl(write));
    ProtectionSummary after = VORN_TRY(protection::inspect_protection(write));
    if (!replaced_private(now, after)) return std::unexpected(target_changed());
    return after;
  }
  if (std::holds_alternative<PlanReplaceKeeping>(plan)) {
    // One list feeds both the change and its check, so the two cannot disagree about what was to
    // be kept.
    const auto kept = kept_entries(now);
    VORN_TRY_VOID(replace_dacl_keeping(write, kept));
    ProtectionSummary after = VORN_TRY(protection::inspect_protection(write));
    if (!replaced_keeping(now, after, kept)) return std::unexpected(target_changed());
    return after;
  }
  // The plan left at this point is taking ownership. The object is then planned afresh, because
  // logon entries may still have to go once the owner is right. Any other follow-up plan is not
  // carried out, and the object is returned as owned.
  VORN_TRY_VOID(set_owner_to_user(write));
  ProtectionSummary owned = VORN_TRY(protection::inspect_protection(write));
  if (!ownership_taken(now, owned)) return std::unexpected(target_changed());
  const RepairPlan next = plan_repair(owned, false);
  if (const auto* remove = std::get_if<PlanRemoveLogonEntries>(&next)) {
    return remove_logon_entries(first, path, owned, remove->positions);
  }
  return owned;
}

}  // namespace

RepairContext& repair_context() {
  // The count keeps growing over the life of the thread, so callers must take differences, as
  // visit does.
  thread_local RepairContext context;
  return context;
}

RepairResult repair_object(std::string_view path) {
  auto first = protection::open_no_follow(path);
  if (!first) {
    // A refused open is reported only for a known name, at whatever depth it lies: "/h/logs"
    // fails, while "/h/notes" is skipped. Other failures to open, such as a missing path, are
    // skipped too.
    if (first.error().kind() == ErrorKind::PermissionDenied && is_known_home_entry(last_component(path))) {
      return RepairFailed{repair_error(first.error(), path)};
    }
    return RepairSkipped{};
  }
  auto summary = protection::inspect_protection(*first);
  if (!summary) return RepairSkipped{};
  RepairContext& context = repair_context();
  const RepairPlan plan = plan_repair(*summary, context.in_profile_user_data);
  // A refused shape is returned just like an unchanged one, with the summary as found and no
  // change counted. The walk can therefore still descend into it and still notice its owner.
  if (std::holds_alternative<PlanUnchanged>(plan) || std::holds_alternative<PlanRefuse>(plan)) {
    return RepairRepaired{std::move(*first), std::move(*summary)};
  }
  auto after = apply_plan(*first, path, *summary, plan, context.in_profile_user_data);
  if (!after) return RepairFailed{repair_error(after.error(), path)};
  ++context.changes;
  return RepairRepaired{std::move(*first), std::move(*after)};
}

bool still_admin_owned(const ProtectionSummary& summary, std::string_view path) {
  if (summary.owner_class != PrincipalClass::Administrators || summary.reparse_point || summary.links != 1) {
    return false;
  }
  // The summary may be out of date, so the path is opened again: an object that has since gone or
  // become a link is not reported.
  const auto again = protection::open_no_follow(path);
  return again && again->kind() != protection::ObjectKind::link;
}

namespace {

// Shared by the whole recursion. Only the first problem and the first error are kept; later ones
// are dropped.
struct WalkState {
  RepairTree& tree;
  std::string home;
  std::optional<std::string> first_problem;
  std::optional<IoError> first_error;
  std::uint64_t change_budget = kChangeBudget;
  std::uint64_t entry_budget = kEntryBudget;

  void problem(const std::string& path) {
    if (!first_problem) first_problem = path;
  }
  void error(IoError e) {
    if (!first_error) first_error = std::move(e);
  }
};

struct FolderWalk {
  int depth_limit;
  bool lenient;
};

// The repair of `path` with the context's profile flag set for the call; the
// changes it made come off the budget.
RepairResult visit(WalkState& state, const std::string& path, bool in_profile_user_data) {
  RepairContext& context = repair_context();
  const std::uint64_t before = context.changes;
  context.in_profile_user_data = in_profile_user_data;
  RepairResult result = state.tree.repair(path);
  // Cleared again so that a repair_object call made outside the walk on this thread does not
  // inherit the profile rule.
  context.in_profile_user_data = false;
  // The min keeps the unsigned subtraction from wrapping: with 1 left and 2 changes made, the
  // budget becomes 0.
  state.change_budget -= std::min(state.change_budget, context.changes - before);
  return result;
}

// With `known_fatal`, the failure of an entry named like a known home entry is the
// walk's error (the daemon's own log in "logs").
void walk_folder(WalkState& state, const std::string& folder, int depth, const FolderWalk& walk, bool known_fatal) {
  // A lenient walk passes over what it cannot list or repair. It still records an exhausted budget
  // and, with `known_fatal`, the failure of a known entry.
  const bool strict = !walk.lenient;
  auto entries = state.tree.list(folder);
  if (!entries) {
    if (strict) state.problem(folder);
    return;
  }
  // The min means resize can only shorten the list, never pad it with empty entries.
  if (walk.lenient) entries->resize(std::min(entries->size(), kLenientEntryLimit));
  for (const auto& entry : *entries) {
    if (!entry) {
      if (strict) state.problem(folder);
      continue;
    }
    const std::string path = folder + "/" + *entry;
    // A spent budget stays spent, so each enclosing folder also stops at its next entry as the
    // recursion unwinds. Top-level names are visited without this test.
    if (state.entry_budget == 0 || state.change_budget == 0) {
      state.problem(path);
      return;
    }
    --state.entry_budget;
    RepairResult result = visit(state, path, in_profile_user_data(state.home, path));
    if (std::holds_alternative<RepairSkipped>(result)) {
      if (strict) state.problem(path);
    } else if (auto* failed = std::get_if<RepairFailed>(&result)) {
      if (known_fatal && is_known_home_entry(*entry)) {
        state.error(std::move(failed->error));
      } else if (strict) {
        state.problem(path);
      }
    } else {
      const auto& repaired = std::get<RepairRepaired>(result);
      if (strict && state.tree.still_admin_owned(repaired.summary, path)) state.problem(path);
      // Links are not entered, which keeps the walk from being led out of the home.
      if (repaired.summary.directory && !repaired.summary.reparse_point) {
        // The top-level folder is walked at depth 1. With the lenient limit of 2, 1 + 1 < 2 is
        // false, so only its direct entries are repaired; with 128, folders down to depth 127 are
        // listed. A strict walk reports a folder it may not enter.
        if (depth + 1 < walk.depth_limit) {
          // Passing false limits the fatal rule to direct entries of the top folder: a failing
          // "vornd.log" in a subfolder of "logs" is an ordinary problem.
          walk_folder(state, path, depth + 1, walk, false);
        } else if (strict) {
          state.problem(path);
        }
      }
    }
  }
}

// How a top-level entry is descended into, if at all.
std::optional<FolderWalk> top_level_walk(std::string_view name, bool elevated) {
  const FolderWalk deep{kStrictDepthLimit, false};
  const FolderWalk shallow{kLenientDepthLimit, true};
  const auto top = known_top_folder(name);
  // These folders are entered even without elevation, though only leniently. The other known
  // folders are then repaired themselves but not entered. An empty `top` compares unequal to
  // "logs".
  if (name == "cloud" || name == "device" || top == "logs") return elevated ? deep : shallow;
  if (top && elevated) return deep;
  return std::nullopt;
}

class FileSystemTree final : public RepairTree {
 public:
  IoResult<std::vector<std::optional<std::string>>> list(const std::string& folder) override {
    const ObjectHandle handle = VORN_TRY(protection::open_no_follow(folder));
    // O_DIRECTORY makes the reopen fail for anything but a folder, so a file is never read as a
    // listing.
    const platform::ScopedFd open = VORN_TRY(protection::reopen(handle, O_RDONLY | O_DIRECTORY));
    const auto names = VORN_TRY(runtime::from_os(platform::list_folder(open.get())));
    return std::vector<std::optional<std::string>>(names.begin(), names.end());
  }
  RepairResult repair(const std::string& path) override { return repair_object(path); }
  bool exists(const std::string& path) override { return protection::open_no_follow(path).has_value(); }
  bool still_admin_owned(const ProtectionSummary& summary, const std::string& path) override {
    return home::still_admin_owned(summary, path);
  }
};

}  // namespace

IoResult<void> repair_home_walk(RepairTree& tree, std::string_view home_path, bool elevated) {
  WalkState state{tree, std::string(home_path), std::nullopt, std::nullopt, kChangeBudget, kEntryBudget};
  const std::string& home = state.home;
  auto listed = tree.list(home);
  if (!listed) return {};
  // Unreadable entries count towards the limit, since they are dropped only afterwards.
  listed->resize(std::min(listed->size(), kTopLevelLimit));
  std::vector<std::string> names;
  for (auto& entry : *listed) {
    if (entry) names.push_back(std::move(*entry));
  }
  // The budgets are shared, so the classes sorted first draw on them first. The stable sort keeps
  // the listing order within a class.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return home_entry_class(a) < home_entry_class(b);
  });

  // A failure on these two is only a problem, not the walk's error, and a skipped one is not
  // recorded. Neither is descended into here.
  if (elevated) {
    for (const std::string& path : {home, home + "/local"}) {
      const RepairResult result = visit(state, path, false);
      if (std::holds_alternative<RepairFailed>(result)) state.problem(path);
      if (const auto* repaired = std::get_if<RepairRepaired>(&result);
          repaired && tree.still_admin_owned(repaired->summary, path)) {
        state.problem(path);
      }
    }
  }

  for (const auto& name : names) {
    // When elevated, "local" was already visited above; otherwise this walk leaves it alone.
    if (name == "local") continue;
    const std::string path = home + "/" + name;
    // Only watched names can turn a failure into the walk's result; others fail without a trace at
    // this level.
    const bool watched = is_owner_only_entry(name) || is_known_home_entry(name);
    RepairResult result = visit(state, path, false);
    if (auto* failed = std::get_if<RepairFailed>(&result)) {
      if (watched) state.error(std::move(failed->error));
    }
    if (!std::holds_alternative<RepairRepaired>(result)) {
      // The entry may simply have vanished since the listing, so it counts as unrepaired only if
      // it can still be opened.
      if (watched && elevated && tree.exists(path)) state.problem(path);
      continue;
    }
    const auto& repaired = std::get<RepairRepaired>(result);
    if (watched && elevated && tree.still_admin_owned(repaired.summary, path)) state.problem(path);
    if (repaired.summary.reparse_point) continue;
    if (const auto walk = top_level_walk(name, elevated)) {
      walk_folder(state, path, 1, *walk, known_top_folder(name) == "logs");
    }
  }

  // An error outranks a problem even when the problem was met earlier, because it carries the
  // actual cause.
  if (state.first_error) return std::unexpected(std::move(*state.first_error));
  if (state.first_problem) {
    return std::unexpected(runtime::check_failure(IoError(ErrorKind::Other),
                                                  runtime::RuntimeCheckCode::HomeRepairFailed, *state.first_problem,
                                                  "repair_incomplete"));
  }
  return {};
}

IoResult<void> repair_home_tree(std::string_view home, bool allow_administrator_repairs) {
  FileSystemTree tree;
  // Both are needed: the caller's permission and actual membership.
  return repair_home_walk(tree, home, allow_administrator_repairs && protection::is_administrators_member());
}

namespace {

// The installed payload still proved; any failure is the registration's refusal.
IoResult<void> recheck_installed(const installed_files::InstalledRuntime& installed) {
  if (!installed_files::recheck_installed_runtime(installed)) {
    return std::unexpected(IoError(ErrorKind::PermissionDenied, std::string("runtime registration unavailable")));
  }
  return {};
}

IoResult<void> recheck_both(const HomeInspection& inspection, const installed_files::InstalledRuntime& installed) {
  VORN_TRY_VOID(recheck_home_inspection(inspection));
  return recheck_installed(installed);
}

// The tracked object's new protection, which later re-checks compare against.
IoResult<void> record_protection(TrackedObject& object) {
  object.protection = VORN_TRY(protection::inspect_protection(object.handle));
  object.descriptor = VORN_TRY(read_security_descriptor(object.handle));
  return {};
}

}  // namespace

IoResult<void> take_over_admin_owned(HomeInspection& inspection, std::size_t index,
                                     const installed_files::InstalledRuntime& installed) {
  TrackedObject& object = inspection.objects[index];
  if (!object.protection.caller_is_admin || object.protection.owner_class != PrincipalClass::Administrators ||
      !object.exclusive) {
    return {};
  }
  // The privacy rule is tried on a copy with the owner already swapped. An object that would not
  // be private even under the current user is refused before its owner is touched.
  ProtectionSummary as_ours = object.protection;
  as_ours.owner_class = PrincipalClass::CurrentUser;
  VORN_TRY_VOID(protection::is_private(as_ours, true));
  VORN_TRY_VOID(recheck_both(inspection, installed));
  const protection::Sid user = VORN_TRY(protection::token_sid(protection::TokenClass::User));
  // A refused change leaves the object to the inspections, which refuse it.
  if (!platform::set_object_owner(object.handle.fd(), user.uid)) return {};
  // The new owner is confirmed through the same handle, and the object must now really pass the
  // rule that was tried on the copy.
  const ProtectionSummary after = VORN_TRY(protection::inspect_protection(object.handle));
  if (after.owner_class != PrincipalClass::CurrentUser || !protection::is_private(after, true)) {
    return std::unexpected(runtime::generic_refusal());
  }
  return record_protection(object);
}

IoResult<void> repair_flagged_objects(HomeInspection& inspection, const installed_files::InstalledRuntime& installed) {
  VORN_TRY_VOID(recheck_both(inspection, installed));
  // All "local" folders come before all home folders. Candidates may share an object, so an index
  // can occur twice; clearing `repair` keeps the second visit from changing the access list again.
  std::vector<std::size_t> visits;
  for (const auto& c : inspection.candidates) {
    if (c.local) visits.push_back(*c.local);
  }
  for (const auto& c : inspection.candidates) {
    if (c.home) visits.push_back(*c.home);
  }
  for (const std::size_t index : visits) {
    TrackedObject& object = inspection.objects[index];
    if (object.repair) {
      VORN_TRY_VOID(recheck_both(inspection, installed));
      // recheck_both looks at the inspection before the payload, so this second look places an
      // inspection check directly before the change.
      VORN_TRY_VOID(recheck_home_inspection(inspection));
      // Owner-only is both the plain and the inheritable private form here.
      if (!object.exclusive) return std::unexpected(runtime::generic_refusal());
      VORN_TRY_VOID(set_protected_dacl(object.handle));
      // The new protection is recorded before it is judged, and the mark is cleared only once it
      // has proved private.
      VORN_TRY_VOID(record_protection(object));
      VORN_TRY_VOID(protection::is_private(object.protection, true));
      object.repair = false;
    }
    // Runs for unmarked objects too, since ownership is a separate matter from the `repair` mark;
    // it returns at once when there is nothing to take over.
    VORN_TRY_VOID(take_over_admin_owned(inspection, index, installed));
  }
  // Compares the objects once more, now against the protections recorded during the loop.
  return recheck_both(inspection, installed);
}

}  // namespace vorn::home
