/*
 * Opens or creates the runtime home one path component at a time, keeping a handle to every folder
 * passed, and then migrates, repairs and reads what lies in it. create_runtime_home comes first,
 * because the HeldFolder it returns is what the migration, the extra folders and the repair work
 * on. Where access is rewritten, the folder is inspected before and again afterwards, and the
 * second inspection decides. Reading runtime.json starts from a HomeInspection instead, which is
 * re-checked on both sides of the read.
 */
#include "home/runtime_home.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "home/private_access.hpp"
#include "home/repair.hpp"
#include "platform/known_folders.hpp"
#include "platform/no_follow.hpp"
#include "protection/inspect.hpp"
#include "protection/paths.hpp"
#include "protection/record_files.hpp"
#include "protection/rules.hpp"
#include "runtime_error/diagnostics.hpp"
#include "records/paths.hpp"
#include "protection/held_folder.hpp"

namespace vorn::home {

using protection::ObjectHandle;
using protection::ProtectionSummary;
using runtime::ErrorKind;
using runtime::IoError;
using runtime::RuntimeCheckCode;

namespace {

constexpr std::string_view kLocal = "local";

// A folder on the way to the home: a real folder with one link.
IoResult<void> check_passage(const ObjectHandle& level, const std::string& path) {
  const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(level));
  if (const auto finding = protection::passage_finding(summary)) {
    return std::unexpected(protection::protection_error(summary, RuntimeCheckCode::HomeUnprotected, path, *finding));
  }
  return {};
}

// Makes a hand-made folder owner-only through a second handle of the same folder.
IoResult<void> protect_in_place(const ObjectHandle& parent, std::string_view name, const ObjectHandle& held) {
  const ObjectHandle second = VORN_TRY(protection::open_child_no_follow(parent, name));
  const auto a = VORN_TRY(protection::file_identity(second));
  const auto b = VORN_TRY(protection::file_identity(held));
  // The name may have come to mean another folder since held was opened. Only when both handles
  // show the same identity is the access rewritten, so the caller's later inspection of held sees
  // the change.
  if (a != b) return std::unexpected(runtime::generic_refusal());
  return set_protected_dacl(second);
}

// Opens `name` in `parent`, making it when missing.
template <class Create>
IoResult<ObjectHandle> open_or_create(const ObjectHandle& parent, std::string_view name, Create create) {
  auto opened = protection::open_child_no_follow(parent, name);
  // Only a missing entry leads to creation; any other failure is returned as it is, so a folder
  // that cannot be opened is never taken for an absent one.
  if (opened || opened.error().kind() != ErrorKind::NotFound) return opened;
  VORN_TRY_VOID(create());
  // Opening by name again yields whatever is there now, which need not be the folder just made, so
  // callers inspect the result in either case.
  return protection::open_child_no_follow(parent, name);
}

}  // namespace

bool has_inheritable_private_dacl(const ProtectionSummary& summary) { return summary.owner_only; }

// "profiles" always carries a protected list here, so only the home decides.
IoResult<bool> needs_permission_migration(const ObjectHandle& home) {
  const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(home));
  return !has_inheritable_private_dacl(summary);
}

namespace {

IoResult<void> migrate(const protection::HeldFolder& held) {
  const ObjectHandle home = VORN_TRY(protection::open_no_follow(held.home));
  const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(home));
  // A home that is not private is an error here and is left alone; migration only changes the form
  // of a home that already passes.
  VORN_TRY_VOID(protection::is_private(summary, true));
  if (!VORN_TRY(needs_permission_migration(home))) return {};
  VORN_TRY_VOID(set_protected_dacl(home));
  const ProtectionSummary after = VORN_TRY(protection::inspect_protection(home));
  if (!has_inheritable_private_dacl(after) || !protection::is_private(after, true)) {
    return std::unexpected(runtime::runtime_error(RuntimeCheckCode::HomeUnprotected, held.home));
  }
  return {};
}

}  // namespace

void migrate_data_folder_permissions(const protection::HeldFolder& home) {
  if (auto migrated = migrate(home); !migrated) {
    const std::string line =
        "vorn: could not migrate the data folder permissions: " + runtime::format_diagnostics(migrated.error()) + "\n";
    // The line is built in full and written with one call, and the result is ignored because
    // nothing can be reported if standard error fails.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

IoResult<std::string> default_runtime_home() {
  const auto home = platform::default_data_home();
  // A relative path from the environment is refused here and not resolved against the working
  // directory.
  if (!home || !records::is_canonical_absolute_path(home->native(), records::PathStyle::posix)) {
    return std::unexpected(runtime::generic_refusal());
  }
  return home->native();
}

// The returned chain runs from the root through each parent to the home, and "local" is the
// separate leaf. The home's parents must already exist; only the home and "local" are ever
// created.
IoResult<protection::HeldFolder> create_runtime_home(std::string_view home_path) {
  const std::string home = VORN_TRY(protection::check_canonical_path(home_path));
  std::vector<ObjectHandle> chain;
  platform::ScopedFd root = VORN_TRY(runtime::from_os(platform::open_root_handle()));
  chain.emplace_back(std::move(root), protection::ObjectKind::folder);
  VORN_TRY_VOID(check_passage(chain.back(), "/"));
  const auto last_slash = home.rfind('/');
  const std::string home_name = home.substr(last_slash + 1);
  // For "/srv/data/Vorn" last_slash is 9: the loop opens "srv" and "data", then at becomes 10 and
  // it ends with "data" as the parent. For "/Vorn" last_slash is 0, the loop does not run and the
  // root is the parent.
  for (std::size_t at = 1; at < last_slash;) {
    const auto next = home.find('/', at);
    const std::string path = home.substr(0, next);
    chain.push_back(VORN_TRY(protection::open_child_no_follow(chain.back(), home.substr(at, next - at))));
    VORN_TRY_VOID(check_passage(chain.back(), path));
    at = next + 1;
  }

  // Refers to an element of chain, and adding the home to chain below may move the elements, so
  // parent must not be used after that.
  const ObjectHandle& parent = chain.back();
  auto opened_home = open_or_create(parent, home_name, [&]() -> IoResult<void> {
    auto made = create_private_folder(home);
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
  });
  if (!opened_home) return std::unexpected(std::move(opened_home.error()));
  ObjectHandle held = std::move(*opened_home);
  const ProtectionSummary summary = VORN_TRY(protection::inspect_protection(held));
  if (!protection::is_private(summary, true)) {
    // Only the shape of a folder made by hand is tightened; any other finding is reported and the
    // folder stays untouched.
    if (!summary.mkdir_shape) {
      return std::unexpected(
          protection::finding_error(summary, protection::ProtectionRule::Private, RuntimeCheckCode::HomeUnprotected, home));
    }
    VORN_TRY_VOID(protect_in_place(parent, home_name, held));
    const ProtectionSummary again = VORN_TRY(protection::inspect_protection(held));
    if (!protection::is_private(again, true)) {
      return std::unexpected(runtime::runtime_error(RuntimeCheckCode::HomeUnprotected, home));
    }
  }
  chain.push_back(std::move(held));

  // Taken only after the home is in chain; nothing more may be added to chain while this reference
  // is in use.
  const ObjectHandle& home_handle = chain.back();
  auto opened_local = open_or_create(home_handle, kLocal, [&]() -> IoResult<void> {
    auto made = platform::make_folder_at(home_handle.fd(), std::string(kLocal), 0700);
    // Another process may have made "local" since the first open. That is no failure, because the
    // second open finds that folder and the checks below judge it.
    if (!made && made.error().code != EEXIST) return std::unexpected(IoError(made.error()));
    return {};
  });
  if (!opened_local) return std::unexpected(std::move(opened_local.error()));
  ObjectHandle local = std::move(*opened_local);
  const ProtectionSummary local_summary = VORN_TRY(protection::inspect_protection(local));
  if (!protection::is_private(local_summary, true)) {
    if (!local_summary.mkdir_shape) return std::unexpected(runtime::generic_refusal());
    VORN_TRY_VOID(protect_in_place(home_handle, kLocal, local));
    const ProtectionSummary again = VORN_TRY(protection::inspect_protection(local));
    if (!protection::is_private(again, true)) return std::unexpected(runtime::generic_refusal());
  }
  // Reopened from the checked handle and not by name, so the leaf is the very folder that passed
  // the inspection.
  platform::ScopedFd readable = VORN_TRY(protection::reopen(local, O_RDONLY | O_DIRECTORY));
  return protection::HeldFolder{home, std::move(chain), std::string(kLocal),
                                ObjectHandle(std::move(readable), protection::ObjectKind::folder)};
}

void create_cloud_and_device_folders(const protection::HeldFolder& home) {
  for (const std::string_view name : {"cloud", "device"}) {
    (void)create_private_folder(home.home + "/" + std::string(name));
  }
}

IoResult<void> repair_home_tolerant(const protection::HeldFolder& home) {
  auto repaired = repair_home_tree(home.home, false);
  if (repaired) return {};
  const auto* diagnosed = repaired.error().diagnosed();
  // Only this one reason is forgiven; another reason, or an error that carries none, reaches the
  // caller.
  if (diagnosed && diagnosed->reason && *diagnosed->reason == std::string_view("repair_incomplete")) return {};
  return repaired;
}

IoResult<std::optional<SecretBytes>> read_local_runtime_descriptor(const HomeInspection& inspection,
                                                                   std::size_t index) {
  VORN_TRY_VOID(recheck_home_inspection(inspection));
  // The index is not tested here, so the caller must pass one below the number of candidates.
  const HomeCandidate& candidate = inspection.candidates[index];
  if (!candidate.home || !candidate.local || candidate.needs_repair) return std::nullopt;
  // Opened beneath the handle the inspection holds, so the file comes from the inspected "local"
  // and not from a fresh walk of the path.
  auto file = protection::open_child_no_follow(inspection.objects[*candidate.local].handle, "runtime.json");
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(std::move(file.error()));
  }
  SecretBytes bytes = VORN_TRY(protection::read_protected_record(*file, protection::RecordKind::Runtime));
  // A failed re-check drops the bytes, which wipes them.
  VORN_TRY_VOID(recheck_home_inspection(inspection));
  return std::optional<SecretBytes>(std::move(bytes));
}

}  // namespace vorn::home
