/*
 * Identifies a running process by its id and later proves that it is still the same one.
 * Identification gathers the start time, user, image path, image file identity and hash, and keeps
 * the process handle, its system records and the image's folders and file open. Verification reads
 * these facts again and compares them with the recorded ones, except for the hash, which is
 * computed once. The holder around a process adds a failed flag that its users share, so a failure
 * seen by one of them stops the others.
 */
#include "peer/peer_process.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "platform/environment_milliseconds.hpp"
#include "platform/file_io.hpp"
#include "platform/no_follow.hpp"
#include "platform/process.hpp"
#include "platform/process_owner.hpp"
#include "protection/verified_folder.hpp"

namespace vorn::peer {
namespace {

constexpr std::uint64_t kMaxImageSize = 4294967296ULL;
constexpr std::size_t kChunk = 65536;
// Linux adds this to the image path of a process whose file was unlinked. A file whose real name
// ends this way is refused as well.
constexpr std::string_view kDeleted = " (deleted)";

std::unexpected<PeerCheck> fail_with(PeerCheck e) { return std::unexpected(e); }

// Gives no identity for an empty file, one above 4 GiB (exactly 4 GiB passes) or one with a second
// hard link. The mode and modification time are part of the result, so a chmod or a touch of the
// image already counts as a change in later comparisons.
std::optional<ImageFileIdentity> identity_of(const platform::ObjectStatus& st) {
  if (st.type != platform::ObjectType::regular || st.links != 1 || st.size < 1 || st.size > kMaxImageSize) {
    return std::nullopt;
  }
  return ImageFileIdentity{st.device,      st.inode,   st.size, st.created_ns.value_or(0), st.modified_ns,
                           S_IFREG | st.mode, static_cast<std::uint32_t>(st.links)};
}

// A process id the system gave for a handle; none means the process is gone.
PeerResult<pid_t> pid_or_changed(Result<pid_t, platform::OsError> pid) {
  if (!pid) return fail_with(PeerCheck::Changed);
  return *pid;
}

PeerResult<pid_t> handle_pid(int process) { return pid_or_changed(platform::process_handle_pid(process)); }

// The boot and the start ticks as read: a record of an exited process (ESRCH) is
// `Changed`, another failure `Unavailable`.
PeerResult<records::ProcessStart::Linux> start_from(Result<std::string, platform::OsError> ticks) {
  // Start ticks count from boot, so the same number can come up again after a restart; only
  // together with the boot id do they name one process start. The boot id is tested first, so its
  // failure hides one in the ticks.
  auto boot = platform::boot_id();
  if (!boot) return fail_with(PeerCheck::Unavailable);
  if (!ticks) return fail_with(ticks.error().code == ESRCH ? PeerCheck::Changed : PeerCheck::Unavailable);
  if (boot->empty() || ticks->empty()) return fail_with(PeerCheck::Changed);
  return records::ProcessStart::Linux{std::move(*boot), std::move(*ticks)};
}

// Opens the record by process id, unlike `recorded_start`, which reads the one held open. The id
// may have passed to another process, so the result needs the later comparison in `verify`.
PeerResult<records::ProcessStart::Linux> start_of(pid_t pid) { return start_from(platform::process_start_ticks(pid)); }

// The records below are held open; a process that has exited answers none of them.
PeerResult<pid_t> recorded_handle_pid(int handle_record) {
  return pid_or_changed(platform::process_handle_pid_of(handle_record));
}

PeerResult<records::ProcessStart::Linux> recorded_start(int stat_record) {
  return start_from(platform::process_start_ticks_of(stat_record));
}

PeerResult<platform::ScopedFd> open_record(pid_t pid, std::string_view name) {
  auto record = platform::open_process_record(pid, name);
  if (!record) return fail_with(PeerCheck::Unavailable);
  return std::move(*record);
}

// The ids are the real, effective, saved and filesystem user. A process that could still switch
// back, such as 1000, 1000, 0, 1000, has no single user and is `Changed`.
PeerResult<std::uint32_t> single_user(const std::array<std::uint32_t, 4>& ids) {
  for (const auto id : ids) {
    if (id != ids[0]) return fail_with(PeerCheck::Changed);
  }
  return ids[0];
}

// Splits an absolute path into its names; "", "." and ".." are refused.
std::optional<std::vector<std::string_view>> plain_names(std::string_view path) {
  // A NUL is refused because a system call would end the path there and open something else than
  // was checked.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> names;
  // The `<=` lets the loop run once more after a trailing slash, where the empty name is refused:
  // "/usr/" fails, and so does "/" alone. "/usr/bin" gives "usr" and "bin". The names are views
  // into `path`, which must outlive them.
  for (std::size_t at = 1; at <= path.size();) {
    const auto slash = path.find('/', at);
    const auto name = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return names;
}

// Test builds may widen the window: a sanitized build identifying a large image on a
// loaded test machine needs more than the 3 seconds.
std::chrono::steady_clock::duration check_window() {
#ifdef VORN_TEST_HOOKS
  if (const auto window = platform::environment_milliseconds("VORN_TEST_PEER_WINDOW_MS")) return *window;
#endif
  return kCheckWindow;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

Deadline check_window_deadline() { return std::chrono::steady_clock::now() + check_window(); }

Deadline bounded_deadline(Deadline deadline) { return std::min(deadline, check_window_deadline()); }

PeerResult<> check_deadline(Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return fail_with(PeerCheck::Expired);
  return {};
}

PeerResult<> wait_before_retry(Deadline deadline) {
  VORN_TRY_VOID(check_deadline(deadline));
  // With 20 ms left this sleeps 5 ms and the caller may try again; with 3 ms left it sleeps all 3,
  // and the check below then answers `Expired`.
  const auto left = deadline - std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kRetryStep));
  return check_deadline(deadline);
}

// Looks the user up by the id that the handle gives, for use at identification; `verify` reads the
// held status record through `recorded_user` instead.
PeerResult<std::uint32_t> token_user_sid(int process_handle) {
  const auto pid = VORN_TRY(handle_pid(process_handle));
  auto ids = platform::process_user_ids(pid);
  if (!ids) return fail_with(PeerCheck::Unavailable);
  return single_user(*ids);
}

namespace {

PeerResult<std::uint32_t> recorded_user(int status_record) {
  auto ids = platform::process_user_ids_of(status_record);
  // ESRCH from a held record means its process is gone, which is a change of the peer and not a
  // fault of the system.
  if (!ids) return fail_with(ids.error().code == ESRCH ? PeerCheck::Changed : PeerCheck::Unavailable);
  return single_user(*ids);
}

PeerResult<std::string> image_path_of(pid_t pid) {
  auto path = platform::process_image_path(pid);
  if (!path || path->empty()) return fail_with(PeerCheck::Unavailable);
  if (path->ends_with(kDeleted)) return fail_with(PeerCheck::Changed);
  return std::move(*path);
}

}  // namespace

// Read afresh at each call, so if this process changes its own user, verification of its peers
// fails from then on.
PeerResult<std::uint32_t> current_token_user_sid() {
  const auto facts = platform::process_owner_facts();
  return single_user({facts.real_uid, facts.effective_uid, facts.saved_uid, facts.filesystem_uid});
}

PeerResult<std::string> process_image_path(int process_handle) {
  return image_path_of(VORN_TRY(handle_pid(process_handle)));
}

namespace {

// The path opened one name at a time from "/", each folder on it proved a folder.
PeerResult<platform::ScopedFd> walk_pinned(const std::vector<std::string_view>& names) {
  auto level = platform::open_root_handle();
  if (!level) return fail_with(PeerCheck::Unavailable);
  platform::ScopedFd current = std::move(*level);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each name is opened relative to the folder handle just proved, so renaming a folder already
    // passed can't lead the walk elsewhere.
    auto next = platform::open_handle_at(current.get(), std::string(names[i]), false);
    if (!next) return fail_with(PeerCheck::Unavailable);
    auto st = platform::object_status(next->get());
    if (!st) return fail_with(PeerCheck::Unavailable);
    // The last object's type is left to `open_pinned`, which knows whether a folder or a file is
    // wanted. With no names the loop is skipped and the root handle is returned.
    const bool last = i + 1 == names.size();
    if (!last && st->type != platform::ObjectType::directory) return fail_with(PeerCheck::Changed);
    current = std::move(*next);
  }
  return current;
}

}  // namespace

PeerResult<platform::ScopedFd> open_pinned(std::string_view path, bool folder) {
  if (path.find('\0') != std::string_view::npos) return fail_with(PeerCheck::Unavailable);
  const auto names = plain_names(path);
  // `plain_names` gives nothing for "/", so the root is let through here as the one path without
  // names.
  if (!names && path != "/") return fail_with(PeerCheck::Unavailable);
  // One call resolving without links reaches what the walk reaches, and every
  // folder on the way is a real one; where it fails, the walk names the failure.
  auto direct = names ? platform::open_handle_without_links(std::string(path)) : platform::open_root_handle();
  platform::ScopedFd current =
      direct ? std::move(*direct) : VORN_TRY(walk_pinned(names.value_or(std::vector<std::string_view>{})));
  auto st = platform::object_status(current.get());
  if (!st) return fail_with(PeerCheck::Unavailable);
  if (folder) {
    if (st->type != platform::ObjectType::directory) return fail_with(PeerCheck::Changed);
    return current;
  }
  // Type and link count are settled on the handle before the object is opened for reading, since
  // opening a FIFO that way can block and opening a device can have effects of its own.
  if (st->type != platform::ObjectType::regular || st->links != 1) return fail_with(PeerCheck::Changed);
  auto file = platform::reopen_object(current.get(), O_RDONLY, *st);
  // ESTALE is taken to mean that the object is no longer the one `st` describes.
  if (!file) return fail_with(file.error().code == ESTALE ? PeerCheck::Changed : PeerCheck::Unavailable);
  return std::move(*file);
}

PeerResult<ImageChain> open_image_chain(std::string_view path) {
  const auto names = plain_names(path);
  if (!names || names->empty()) return fail_with(PeerCheck::Unavailable);
  ImageChain chain;
  chain.folders.push_back(VORN_TRY(open_pinned("/", true)));
  std::size_t end = 0;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    // `end` is the length of the path up to and including this folder. For "/usr/bin/app" it is 4
    // and then 8, which opens "/usr" and "/usr/bin" after "/"; the loop stops before "app", which
    // is opened as the file. An image directly under "/" has the root as its only folder.
    end += 1 + (*names)[i].size();
    chain.folders.push_back(VORN_TRY(open_pinned(path.substr(0, end), true)));
  }
  chain.file = VORN_TRY(open_pinned(path, false));
  return chain;
}

PeerResult<ImageFileIdentity> image_file_identity(int file) {
  auto st = platform::object_status(file);
  if (!st) return fail_with(PeerCheck::Unavailable);
  auto identity = identity_of(*st);
  // A file that breaks the rules of `identity_of` counts as changed even on first sight, when
  // there is nothing yet to compare it with.
  if (!identity) return fail_with(PeerCheck::Changed);
  return *identity;
}

PeerResult<Sha256> hash_image(int file, const ImageFileIdentity& identity, Deadline deadline) {
  VORN_TRY_VOID(check_deadline(deadline));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail_with(PeerCheck::Unavailable);
  auto chunk = std::make_unique<unsigned char[]>(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    // Reads at an explicit offset, so the handle's own position plays no part and the same handle
    // can be hashed from the start again. A file of 70000 bytes takes full reads of 65536 and 4464
    // bytes and then one of 0, which ends the loop.
    auto n = platform::read_at(file, std::span(chunk.get(), kChunk), total);
    if (!n) return fail_with(PeerCheck::Io);
    if (*n == 0) break;
    total += *n;
    // Stops a file that grows while it is read; without this the loop could follow it until the
    // deadline.
    if (total > identity.size) return fail_with(PeerCheck::Changed);
    if (EVP_DigestUpdate(ctx.get(), chunk.get(), *n) != 1) return fail_with(PeerCheck::Unavailable);
    // Checked after each chunk, so a large image overruns the deadline by about one read at most.
    VORN_TRY_VOID(check_deadline(deadline));
  }
  if (total != identity.size) return fail_with(PeerCheck::Changed);
  // The size alone would miss bytes rewritten in place during the read; the modification time in
  // the identity is there to show them.
  auto st = platform::object_status(file);
  if (!st) return fail_with(PeerCheck::Unavailable);
  if (identity_of(*st) != identity) return fail_with(PeerCheck::Changed);
  Sha256 digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return fail_with(PeerCheck::Unavailable);
  }
  VORN_TRY_VOID(check_deadline(deadline));
  return digest;
}

PeerResult<PeerProcess> PeerProcess::open(std::uint32_t pid, Deadline deadline) {
  // An id of 2147483648 or more is negative as a signed value: 4294967295 stands for -1.
  if (static_cast<std::int32_t>(pid) < 0) return fail_with(PeerCheck::Invalid);
  auto handle = platform::open_process_handle(static_cast<pid_t>(pid));
  if (!handle) return fail_with(PeerCheck::Unavailable);
  return identify(std::move(*handle), pid, deadline);
}

PeerResult<PeerProcess> PeerProcess::identify(platform::ScopedFd process, std::uint32_t pid, Deadline deadline) {
  PeerProcess peer;
  peer.process_ = std::move(process);
  peer.pid_ = pid;
  // The handle comes first and everything else is tied to it. The id is only a number that can
  // pass to another process, so the handle must still run and name the same id.
  if (!peer.running()) return fail_with(PeerCheck::Changed);
  if (VORN_TRY(handle_pid(peer.process())) != static_cast<pid_t>(pid)) return fail_with(PeerCheck::Changed);
  auto handle_record = platform::open_handle_record(peer.process());
  if (!handle_record) return fail_with(PeerCheck::Unavailable);
  peer.handle_record_ = std::move(*handle_record);
  // These two records are opened by id. If the handle names that id and still runs after both
  // opens, the id belonged to this process throughout, so the records are its own.
  peer.stat_record_ = VORN_TRY(open_record(static_cast<pid_t>(pid), "stat"));
  peer.status_record_ = VORN_TRY(open_record(static_cast<pid_t>(pid), "status"));
  // Records opened before the process's id passed to another one would answer nothing.
  if (VORN_TRY(recorded_handle_pid(peer.handle_record_.get())) != static_cast<pid_t>(pid) || !peer.running()) {
    return fail_with(PeerCheck::Changed);
  }
  peer.creation_time_ = VORN_TRY(start_of(static_cast<pid_t>(pid)));
  peer.token_user_ = VORN_TRY(token_user_sid(peer.process()));
  // A process of another user is refused here, before its image is opened or hashed.
  if (VORN_TRY(current_token_user_sid()) != peer.token_user_) return fail_with(PeerCheck::Changed);
  peer.image_path_ = VORN_TRY(process_image_path(peer.process()));
  auto chain = VORN_TRY(open_image_chain(peer.image_path_));
  peer.image_folders_ = std::move(chain.folders);
  peer.image_file_ = std::move(chain.file);
  // Identity and hash come from the one open file handle, so both describe the same file even if
  // the path is replaced meanwhile.
  peer.image_identity_ = VORN_TRY(image_file_identity(peer.image_file()));
  peer.image_sha256_ = VORN_TRY(hash_image(peer.image_file(), peer.image_identity_, deadline));
  // The facts were read one after another, some of them by id, and hashing can take long. This
  // pass compares them with the held records and the current path, so a change during
  // identification gives no peer.
  VORN_TRY_VOID(peer.verify(deadline));
  return peer;
}

// Compares recorded facts only and doesn't ask whether either process still runs. The hash is left
// out; the image file identity stands in for it.
bool same_process(const PeerProcess& a, const PeerProcess& b) {
  return a.pid() == b.pid() && a.creation_time() == b.creation_time() &&
         a.recorded_image_path() == b.recorded_image_path() && a.image_identity() == b.image_identity() &&
         a.token_user() == b.token_user();
}

bool PeerProcess::running() const { return platform::process_handle_running(process()); }

// Leaves the peer itself untouched, whatever the result; making a failure final is the task of
// `PeerHolder::verify`. The hash isn't computed again, so a change of content shows through the
// file's size and times.
PeerResult<> PeerProcess::verify(Deadline deadline) const {
  VORN_TRY_VOID(check_deadline(deadline));
  if (!running()) return fail_with(PeerCheck::Changed);
  // The handle's process id, read once for the checks that name the process by it.
  const pid_t pid = VORN_TRY(recorded_handle_pid(handle_record_.get()));
  if (pid != static_cast<pid_t>(pid_)) return fail_with(PeerCheck::Changed);
  // Read through the held record, which stays with the original process: if the id is reused, the
  // read fails and doesn't describe the newcomer.
  if (VORN_TRY(recorded_start(stat_record_.get())) != creation_time_) return fail_with(PeerCheck::Changed);
  if (VORN_TRY(recorded_user(status_record_.get())) != token_user_) return fail_with(PeerCheck::Changed);
  if (VORN_TRY(current_token_user_sid()) != token_user_) return fail_with(PeerCheck::Changed);
  // Paths from the system are canonical, so equal bytes are equal components.
  if (VORN_TRY(image_path_of(pid)) != image_path_) return fail_with(PeerCheck::Changed);
  {
    // Opens what the path leads to now. A new file renamed over the image has another inode and
    // fails here, although the held handle still refers to the old one.
    const auto fresh = VORN_TRY(open_pinned(image_path_, false));
    if (VORN_TRY(image_file_identity(fresh.get())) != image_identity_) return fail_with(PeerCheck::Changed);
  }
  // The held file is compared as well, and any failure to read its identity counts as a change.
  auto held = image_file_identity(image_file());
  if (!held || *held != image_identity_) return fail_with(PeerCheck::Changed);
  // Asked again at the end because the image path was looked up by id; that answer counts only if
  // the process lived until after it.
  if (!running()) return fail_with(PeerCheck::Changed);
  return check_deadline(deadline);
}

PeerResult<> query_process_information(const PeerProcess& peer, int file) {
  auto image = platform::process_image_file(static_cast<pid_t>(peer.pid()));
  auto given = platform::file_key(file);
  if (!image || !given) return fail_with(PeerCheck::Unavailable);
  // Compares file keys and not paths, so `file` may have been opened under another path to the
  // same file.
  if (*image != *given) return fail_with(PeerCheck::Mismatch);
  // The image was looked up by id, so the process must still run afterwards; otherwise the id
  // could already have been another process's.
  if (!peer.running()) return fail_with(PeerCheck::Changed);
  return {};
}

PeerResult<> PeerHolder::verify(Deadline deadline) {
  if (marked()) return fail_with(PeerCheck::Changed);
  auto result = peer.verify(deadline);
  // An expired deadline marks the peer too, and with it every stream and check that shares this
  // holder. A caller that may be out of time must test the deadline first, as
  // `connect_runtime_endpoint` does.
  if (!result) mark();
  return result;
}

PeerResult<SharedPeer> PeerProcess::open_by_id(std::int32_t pid) {
  if (pid < 0) return fail_with(PeerCheck::Invalid);
  auto peer = VORN_TRY(open(static_cast<std::uint32_t>(pid), check_window_deadline()));
  // Each call makes a holder of its own, so two holders for one process don't share a failed flag;
  // `same_process` tells whether they belong together.
  return std::make_shared<PeerHolder>(std::move(peer));
}

PeerResult<std::string> PeerProcess::image_path(PeerHolder& holder) {
  VORN_TRY_VOID(holder.verify(check_window_deadline()));
  return holder.peer.image_path_;
}

PeerResult<> PeerProcess::verify_unchanged(PeerHolder& holder, const protection::VerifiedFile& file) {
  const auto deadline = check_window_deadline();
  VORN_TRY_VOID(holder.verify(deadline));
  // The query can't mark the peer, so it is done here. This call returns the query's own error,
  // such as `Mismatch`; later checks of the holder answer `Changed`.
  if (auto mapped = query_process_information(holder.peer, file.handle.fd()); !mapped) {
    holder.mark();
    return mapped;
  }
  // Uses the same deadline as the first pass, so both passes and the query share one window.
  return holder.verify(deadline);
}

bool process_start_matches(const PeerProcess& peer, const records::ProcessStart& start) {
  // Any other form gives a null pointer and no match. Only the recorded start is compared, so a
  // match doesn't show that the peer still runs.
  const auto* linux_form = std::get_if<records::ProcessStart::Linux>(&start.value);
  return linux_form != nullptr && *linux_form == peer.creation_time();
}

}  // namespace vorn::peer
