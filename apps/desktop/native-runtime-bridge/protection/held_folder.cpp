/*
 * Opens the data home, and optionally one folder in it, by walking from "/" one name at a time
 * through the handles already held. Each level is inspected before the next is opened through it:
 * folders on the way must pass the passage check, the home must be private, and a named child is
 * held to its own rule. The handles of the walk stay in the result's chain beside a readable
 * handle for the final folder, until close_held_folder or destruction releases them.
 */
#include "protection/held_folder.hpp"

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "protection/inspect.hpp"
#include "protection/rules.hpp"

namespace vorn::protection {
namespace {

using runtime::ErrorKind;

// Four attempts have three pauses between them, so a level that stays refused or busy adds 90 ms
// of waiting before it fails.
constexpr int kOpenAttempts = 4;
constexpr std::chrono::milliseconds kRetryPause{30};

// Not found is settled first, whether or not a system error is attached. Other errors without a
// system error fall under Other, so they are neither retried nor rewritten.
OpenFailureClass failure_class(const IoError& error) {
  if (error.kind() == ErrorKind::NotFound) return OpenFailureClass::NotFound;
  if (error.os_error() == nullptr) return OpenFailureClass::Other;
  switch (error.kind()) {
    case ErrorKind::PermissionDenied: return OpenFailureClass::Denied;
    case ErrorKind::WouldBlock:
    case ErrorKind::ResourceBusy:
    case ErrorKind::ExecutableFileBusy: return OpenFailureClass::Busy;
    default: return OpenFailureClass::Other;
  }
}

// One level: a refused or busy open may be another process's passing hold on the
// object, so it is tried again before it counts.
template <class Open>
IoResult<ObjectHandle> open_level(Open open, std::string_view path, bool query_only) {
  for (int attempt = 1;; ++attempt) {
    IoResult<ObjectHandle> opened = open();
    if (opened) return opened;
    const OpenFailureClass failure = failure_class(opened.error());
    const bool retried = failure == OpenFailureClass::Denied || failure == OpenFailureClass::Busy;
    if (!retried || attempt == kOpenAttempts) {
      return std::unexpected(open_failure_error(std::move(opened).error(), path, failure, query_only));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

IoResult<ObjectHandle> open_root_level(bool query_only) {
  return open_level(
      []() -> IoResult<ObjectHandle> {
        platform::ScopedFd root = VORN_TRY(runtime::from_os(platform::open_root_handle()));
        return ObjectHandle(std::move(root), ObjectKind::folder);
      },
      "/", query_only);
}

IoResult<ObjectHandle> open_named_level(const ObjectHandle& parent, const std::string& name, std::string_view path,
                                        bool query_only) {
  return open_level([&] { return open_child_no_follow(parent, name); }, path, query_only);
}

// The folder opened for reading, proven to be the held object.
IoResult<ObjectHandle> readable_folder(const ObjectHandle& folder) {
  // This open does not go through open_level, so a failure here is returned at once, without
  // retries or a changed error.
  platform::ScopedFd fd = VORN_TRY(reopen(folder, O_RDONLY | O_DIRECTORY));
  return ObjectHandle(std::move(fd), ObjectKind::folder);
}

}  // namespace

IoResult<ObjectHandle> open_held_level(const ObjectHandle& parent, const std::string& name, std::string_view path,
                                       bool query_only) {
  return open_named_level(parent, name, path, query_only);
}

std::string HeldFolder::folder_path() const { return leaf ? home + "/" + *leaf : home; }

// A denied open is replaced by the home-unprotected error, so the system's own error is lost. Busy
// gains a reason only for a query, and the rest pass through unchanged.
IoError open_failure_error(IoError error, std::string_view path, OpenFailureClass failure, bool query_only) {
  if (failure == OpenFailureClass::Denied) {
    return runtime::with_reason(runtime::runtime_error(RuntimeCheckCode::HomeUnprotected, path),
                                finding_text(PermissionFinding::DenyOrUnsupportedAce));
  }
  if (failure == OpenFailureClass::Busy && query_only) {
    return runtime::with_reason(std::move(error), finding_text(PermissionFinding::Busy));
  }
  return error;
}

IoResult<HeldFolder> open_protected(std::string_view home, std::optional<std::string_view> leaf, bool query_only) {
  std::string canonical = VORN_TRY(check_canonical_path(home));
  // The leaf must be one plain name, since it is joined to the path and opened as a single level.
  if (leaf && !is_plain_name(*leaf)) return std::unexpected(runtime::generic_refusal());

  std::vector<ObjectHandle> chain;
  chain.push_back(VORN_TRY(open_root_level(query_only)));
  std::string built = "/";
  std::string_view rest = std::string_view(canonical).substr(1);
  // For "/home/u/data" the passes inspect "/", "/home", "/home/u" and "/home/u/data", leaving four
  // handles in the chain. The last pass finds no rest and applies the private rule. A home of "/"
  // reaches that rule on the first pass.
  for (;;) {
    // The level just opened: a folder on the way, or the home at the end.
    const ObjectHandle& level = chain.back();
    const ProtectionSummary summary = VORN_TRY(inspect_at(level, built));
    if (rest.empty()) {
      if (!is_private(summary, true)) {
        return std::unexpected(finding_error(summary, ProtectionRule::Private, RuntimeCheckCode::HomeUnprotected, built));
      }
      break;
    }
    if (const auto finding = passage_finding(summary)) {
      return std::unexpected(protection_error(summary, RuntimeCheckCode::HomeUnprotected, built, *finding));
    }
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    // The root already ends in a slash, so one is added only from the second name on: "/",
    // "/home", "/home/u".
    if (built.size() > 1) built += '/';
    built += name;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The child is opened before push_back runs, which may move the chain's storage; the level
    // reference must not be used after this line.
    chain.push_back(VORN_TRY(open_named_level(level, name, built, query_only)));
  }

  if (!leaf) {
    // The home is then held twice: by the last handle of the chain and by this readable one.
    ObjectHandle handle = VORN_TRY(readable_folder(chain.back()));
    return HeldFolder{std::move(canonical), std::move(chain), std::nullopt, std::move(handle)};
  }
  const std::string joined = canonical + "/" + std::string(*leaf);
  const ObjectHandle opened = VORN_TRY(open_named_level(chain.back(), std::string(*leaf), joined, query_only));
  const ProtectionSummary summary = VORN_TRY(inspect_at(opened, joined));
  // These two folders are held to the shared rule, any other child to the stricter-named private
  // one, and the error names the rule that was applied.
  const bool shared = *leaf == "cloud" || *leaf == "device";
  if (!(shared ? is_shared_folder(summary) : is_private(summary, true))) {
    return std::unexpected(finding_error(summary, shared ? ProtectionRule::Shared : ProtectionRule::Private,
                                         RuntimeCheckCode::HomeUnprotected, joined));
  }
  ObjectHandle handle = VORN_TRY(readable_folder(opened));
  return HeldFolder{std::move(canonical), std::move(chain), std::string(*leaf), std::move(handle)};
}

// Moving each handle into a local releases it at the end of that scope, from the root down and the
// final folder last. References into the chain or to the handle are of no use afterwards.
void close_held_folder(HeldFolder& folder) {
  folder.home.clear();
  for (auto& level : folder.chain) {
    const ObjectHandle closed = std::move(level);
  }
  folder.chain.clear();
  folder.leaf.reset();
  const ObjectHandle closed = std::move(folder.handle);
}

}  // namespace vorn::protection
