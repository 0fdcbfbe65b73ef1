/*
 * Reads the daemon's token in three steps: a privacy check on the file, a read of all its bytes
 * into a SecretBytes, and a trim of white space at both ends. A refused or unreadable file ends in
 * an error text, while a missing or blank one gives an empty optional, so callers can tell "no
 * token" from "token not usable".
 */
#include "daemon/token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "device/daemon_secret_check.hpp"
#include "device/path_absent.hpp"
#include "platform/error_kind.hpp"
#include "platform/scoped_fd.hpp"
#include "protection/daemon_secret.hpp"

namespace vorn::desktop::daemon {
namespace {

#ifdef VORN_TEST_HOOKS
std::atomic<int> read_fault{0};
#endif

Result<SecretBytes, platform::OsError> read_whole(const std::filesystem::path& file) {
#ifdef VORN_TEST_HOOKS
  if (const int fault = read_fault.load()) return std::unexpected(platform::OsError{fault});
#endif
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs this process executes.
  platform::ScopedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(platform::last_os_error());
  SecretBytes bytes;
  unsigned char chunk[4096];
  for (;;) {
    const auto n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before the wipe, so that nothing run in between can change errno.
      const auto error = platform::last_os_error();
      // The buffer may still hold token bytes from an earlier pass of the loop.
      secure_zero(chunk, sizeof chunk);
      return std::unexpected(error);
    }
    bytes.append(std::span<const unsigned char>(chunk, static_cast<std::size_t>(n)));
  }
  secure_zero(chunk, sizeof chunk);
  return bytes;
}

bool ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Result<std::optional<SecretBytes>, std::string> read_daemon_token(const std::filesystem::path& home) {
  const std::filesystem::path path = home / kTokenFileName;
  if (const auto finding = protection::check_daemon_secret_file(home.native(), path.native())) {
    const std::string code = finding->finding.value_or("policy");
    const std::string reason = finding->code.value_or("runtime.unknown");
    return fail(device::refuse_private_file(path, code, reason));
  }
  auto bytes = read_whole(path);
  if (!bytes) {
    if (device::path_is_absent(path, bytes.error())) return std::optional<SecretBytes>();
    return fail("token file " + path.string() + " could not be read (" +
                std::string(platform::error_kind_name(platform::os_error_kind(bytes.error()))) +
                "); it exists or its folder cannot be reached");
  }
  // For "ab\n" begin stays 0 and end drops to 2; for " \n" begin meets end at 2 and the file
  // counts as blank.
  const auto all = bytes->bytes();
  std::size_t begin = 0;
  std::size_t end = all.size();
  while (begin < end && ascii_space(all[begin])) ++begin;
  while (end > begin && ascii_space(all[end - 1])) --end;
  if (begin == end) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(SecretBytes(all.subspan(begin, end - begin)));
}

#ifdef VORN_TEST_HOOKS
void set_token_read_fault(int error) { read_fault.store(error); }
#endif

}  // namespace vorn::desktop::daemon
