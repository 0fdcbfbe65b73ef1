#pragma once

// A peer process pinned down: still running under the same handle and id, started
// at the same moment of the same boot, run by the current user, its image path
// unchanged with every folder on it and the image file itself held open, and the
// image file's identity and content hash as first seen. Any difference is final.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/scoped_fd.hpp"
#include "records/instance.hpp"

namespace vorn::protection {
struct VerifiedFile;
}

namespace vorn::peer {

// The one outcome of every peer-process and loopback check; one byte whose values
// the runtime's diagnostics print. A failed check carries anything but `Ok`; a
// passed one is the result's value.
enum class PeerCheck : std::uint8_t {
  Invalid = 0,      // an address or pair breaks the loopback rules, or a process id is negative
  Unavailable = 1,  // the process could not be opened, or a system facility failed
  Expired = 2,      // the deadline is not later than now
  Changed = 3,      // the process exited, differs from the one identified, or was marked failed
  Mismatch = 4,     // a connection fact or the image differs, or the check was marked failed
  Malformed = 5,    // the system's TCP table is out of its bounds
  Io = 6,           // a socket call, or reading the image, failed
  Ok = 7,
};

template <typename T = void>
using PeerResult = Result<T, PeerCheck>;

// `Ok` for a passed check, else its failure.
template <typename T>
[[nodiscard]] PeerCheck outcome_of(const PeerResult<T>& result) {
  return result ? PeerCheck::Ok : result.error();
}

using Deadline = std::chrono::steady_clock::time_point;

// No check looks further ahead than this (a test build may widen it through
// VORN_TEST_PEER_WINDOW_MS).
inline constexpr auto kCheckWindow = std::chrono::seconds(3);
inline constexpr auto kRetryStep = std::chrono::milliseconds(5);

// Now plus the check window.
[[nodiscard]] Deadline check_window_deadline();
// The earlier of `deadline` and now plus the check window.
[[nodiscard]] Deadline bounded_deadline(Deadline deadline);

// Nothing while time remains; `Expired` once none does (a zero remainder included).
[[nodiscard]] PeerResult<> check_deadline(Deadline deadline);
// Sleeps the remaining time or 5 ms, whichever is shorter, then checks again.
[[nodiscard]] PeerResult<> wait_before_retry(Deadline deadline);

// The identity of an open regular file. Equal only when all seven fields are.
struct ImageFileIdentity {
  std::uint64_t volume_serial = 0;    // device
  std::uint64_t file_index = 0;       // inode
  std::uint64_t size = 0;             // 1 byte to 4 GiB
  std::uint64_t creation_time = 0;    // birth time, ns since 1970 (0 where none is kept)
  std::uint64_t last_write_time = 0;  // modification time, ns since 1970
  std::uint32_t attributes = 0;       // file type and mode bits
  std::uint32_t links = 0;            // always 1
  friend bool operator==(const ImageFileIdentity&, const ImageFileIdentity&) = default;
};

using Sha256 = std::array<unsigned char, 32>;

// Every folder from "/" down to the image's own folder, then the image file
// (opened for reading).
struct ImageChain {
  std::vector<platform::ScopedFd> folders;
  platform::ScopedFd file;
};

// The user a process runs as: its four user ids must agree (`Changed` otherwise).
[[nodiscard]] PeerResult<std::uint32_t> token_user_sid(int process_handle);
// The user of the current process, by the same rule.
[[nodiscard]] PeerResult<std::uint32_t> current_token_user_sid();
// The path of the process's image; a deleted image is `Changed`.
[[nodiscard]] PeerResult<std::string> process_image_path(int process_handle);
// Opens `path` walking from "/" without following any link: a folder when
// `folder`, else a regular file with one link, opened for reading.
[[nodiscard]] PeerResult<platform::ScopedFd> open_pinned(std::string_view path, bool folder);
// An absolute path of plain names, at least one: every folder on it and the file.
[[nodiscard]] PeerResult<ImageChain> open_image_chain(std::string_view path);
[[nodiscard]] PeerResult<ImageFileIdentity> image_file_identity(int file);
// SHA-256 of the whole file in positional reads of 64 KiB, which must end exactly
// at the identity's size with the identity unchanged.
[[nodiscard]] PeerResult<Sha256> hash_image(int file, const ImageFileIdentity& identity, Deadline deadline);

struct PeerHolder;
using SharedPeer = std::shared_ptr<PeerHolder>;

class PeerProcess {
 public:
  // Opens and identifies the process `pid` (negative: `Invalid`) within 3 seconds,
  // in a new holder whose failed flag is clear.
  [[nodiscard]] static PeerResult<SharedPeer> open_by_id(std::int32_t pid);
  // The recorded image path, once the peer verifies (a failure marks it).
  [[nodiscard]] static PeerResult<std::string> image_path(PeerHolder& holder);
  // The peer still runs, is the one identified, and its image is `file`; within 3
  // seconds. The first failure marks the holder.
  [[nodiscard]] static PeerResult<> verify_unchanged(PeerHolder& holder, const protection::VerifiedFile& file);

  // `pid` as the wire carries it: a negative signed 32-bit value is `Invalid`.
  [[nodiscard]] static PeerResult<PeerProcess> open(std::uint32_t pid, Deadline deadline);
  // Identifies an opened process; the handle is closed on failure.
  [[nodiscard]] static PeerResult<PeerProcess> identify(platform::ScopedFd process, std::uint32_t pid,
                                                        Deadline deadline);
  [[nodiscard]] PeerResult<> verify(Deadline deadline) const;

  [[nodiscard]] const std::string& recorded_image_path() const { return image_path_; }
  [[nodiscard]] std::uint32_t token_user() const { return token_user_; }
  [[nodiscard]] const records::ProcessStart::Linux& creation_time() const { return creation_time_; }
  [[nodiscard]] const Sha256& image_sha256() const { return image_sha256_; }
  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  [[nodiscard]] int process() const { return process_.get(); }
  [[nodiscard]] int image_file() const { return image_file_.get(); }
  [[nodiscard]] const ImageFileIdentity& image_identity() const { return image_identity_; }
  // Whether the process still runs.
  [[nodiscard]] bool running() const;

 private:
  PeerProcess() = default;

  std::string image_path_;
  std::vector<platform::ScopedFd> image_folders_;
  std::uint32_t token_user_ = 0;
  records::ProcessStart::Linux creation_time_;
  Sha256 image_sha256_{};
  std::uint32_t pid_ = 0;
  platform::ScopedFd process_;
  // The system's records of the process and of `process_`, held open and read
  // afresh at every check.
  platform::ScopedFd handle_record_;
  platform::ScopedFd stat_record_;
  platform::ScopedFd status_record_;
  platform::ScopedFd image_file_;
  ImageFileIdentity image_identity_;
};

// Both identify one process: the same id, creation time, image path, image file
// identity and user.
[[nodiscard]] bool same_process(const PeerProcess& a, const PeerProcess& b);

// The peer's image was loaded from `file`, and the peer still runs.
[[nodiscard]] PeerResult<> query_process_information(const PeerProcess& peer, int file);

// A peer shared by the streams, checks and sessions that use it, with its failed
// flag: the first failed verification sets it for good (it is never cleared) and
// every later check of the peer fails at once with `Changed`.
struct PeerHolder {
  explicit PeerHolder(PeerProcess p) : peer(std::move(p)) {}
  const PeerProcess peer;
  std::atomic<bool> failed{false};

  [[nodiscard]] bool marked() const { return failed.load(); }
  void mark() { failed.store(true); }
  // `Changed` once marked; else `PeerProcess::verify`, whose failure marks it.
  [[nodiscard]] PeerResult<> verify(Deadline deadline);
};

// True exactly for the "linux" form whose boot and start texts equal the peer's;
// the "windows" form never matches on this build.
[[nodiscard]] bool process_start_matches(const PeerProcess& peer, const records::ProcessStart& start);

}  // namespace vorn::peer
