/*
 * Reads, writes and removes one unit file and its enable link with direct system calls. Reading
 * joins three lookups: the drop-in name, the link's stored target, and the unit itself, opened
 * without following a link. Writing keeps a fixed order: folders, temporary, rename, flush, link,
 * flush. The link is therefore made only once the unit file it names is in place. Removal goes the
 * other way, link before file.
 */
#include "platform/user_units.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/known_folders.hpp"
#include "platform/scoped_fd.hpp"

namespace vorn::platform {
namespace {

constexpr std::string_view kWants = "default.target.wants";
// Checked after each append, so a read stops just past the limit and returns at most 65536 + 4096
// bytes. A result longer than the limit is a cut-off text, not an error.
constexpr std::size_t kUnitLimit = 65536;

std::string join(std::string_view folder, std::string_view name) {
  return std::string(folder) + "/" + std::string(name);
}

// A write may take only part of the bytes, so the rest is offered again until none is left. A
// return of zero ends the loop as a failure instead of spinning. Empty text succeeds without a
// write.
Result<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(last_os_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string, OsError> read_limited(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kUnitLimit) return text;  // too long to be ours; enough to tell
  }
}

Result<ScopedFd, OsError> open_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  return ScopedFd(fd);
}

// A rename or a new link changes the folder, not the file, so flushing the file alone would not
// make the new name survive a crash.
Result<void, OsError> flush_folder(const std::string& path) {
  const ScopedFd folder = VORN_TRY(open_folder(path));
  if (::fsync(folder.get()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

Result<std::string, OsError> user_unit_folder() {
  const auto config = roaming_app_data();
  if (!config) return fail(OsError{ENOENT});
  return (*config / "systemd" / "user").string();
}

Result<UserUnitFacts, OsError> read_user_unit(const std::string& folder, std::string_view name) {
  UserUnitFacts facts;
  const std::string unit = join(folder, name);
  struct stat st {};
  // lstat makes a dangling link of that name count as a drop-in too. A path component that is
  // missing or not a folder means absent here and in the lookups below.
  if (::lstat((unit + ".d").c_str(), &st) == 0) facts.has_drop_in = true;
  else if (errno != ENOENT && errno != ENOTDIR) return fail(last_os_error());

  // readlink cuts a long target without an error and adds no terminator. The spare bytes make a
  // longer target show up as different: for a unit path of 40 bytes the buffer is 42, so a target
  // of 60 comes back as 42 bytes and cannot match.
  std::vector<char> target(unit.size() + 2);
  const std::string link = join(join(folder, kWants), name);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length >= 0) {
    // The stored text is compared, not the file it leads to, so a relative link to the same unit
    // counts as Other.
    facts.link = std::string_view(target.data(), static_cast<std::size_t>(length)) == unit ? EnableLink::ToUnit
                                                                                          : EnableLink::Other;
  } else if (errno == EINVAL) {
    facts.link = EnableLink::Other;  // something that is not a link
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return fail(last_os_error());
  }

  // O_NONBLOCK keeps the open from hanging when a FIFO sits in the unit's place; O_NOFOLLOW turns
  // a symbolic link into ELOOP, handled below.
  const int fd = ::open(unit.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return facts;
    if (errno != ELOOP) return fail(last_os_error());
    facts.present = true;  // a symbolic link in the unit's place
    return facts;
  }
  const ScopedFd file(fd);
  facts.present = true;
  // Owner, type and text come from the one open descriptor, so they describe the same object even
  // if the name is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return fail(last_os_error());
  facts.owner = st.st_uid;
  // A second hard link is enough to make this false, and the text then stays empty.
  facts.regular_file = S_ISREG(st.st_mode) && st.st_nlink == 1;
  if (facts.regular_file) facts.text = VORN_TRY(read_limited(file.get()));
  return facts;
}

Result<void, OsError> write_user_unit(const std::string& folder, std::string_view name, std::string_view text) {
  const std::string wants = join(folder, kWants);
  // The wants folder lies inside the unit folder, so this one call covers both.
  VORN_TRY_VOID(create_private_folders(wants));
  const std::string unit = join(folder, name);
  const std::string temp = join(folder, "." + std::string(name) + ".tmp");
  // A temporary left by an interrupted write would make the O_EXCL open below fail.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error());
  ScopedFd file(fd);
  // Gathers each failure up to the rename in one result, so the temporary is removed in a single
  // place. The flush comes before the rename so that the unit's name does not come to stand for
  // bytes that a crash could still lose.
  auto written = [&]() -> Result<void, OsError> {
    if (::fchmod(file.get(), 0644) != 0) return fail(last_os_error());  // whatever the umask
    VORN_TRY_VOID(write_all(file.get(), text));
    if (::fsync(file.get()) != 0) return fail(last_os_error());
    if (::rename(temp.c_str(), unit.c_str()) != 0) return fail(last_os_error());
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  VORN_TRY_VOID(flush_folder(folder));
  const std::string link = join(wants, name);
  // symlink does not replace an existing name. A link that already holds exactly this path counts
  // as done, which lets a unit be written again; anything else in its place gives EEXIST and is
  // left alone.
  if (::symlink(unit.c_str(), link.c_str()) != 0) {
    if (errno != EEXIST) return fail(last_os_error());
    std::vector<char> target(unit.size() + 2);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0 || std::string_view(target.data(), static_cast<std::size_t>(length)) != unit) {
      return fail(OsError{EEXIST});
    }
  }
  return flush_folder(wants);
}

Result<void, OsError> remove_user_unit(const std::string& folder, std::string_view name) {
  const std::string wants = join(folder, kWants);
  // The link goes first, so a stop between the two steps leaves a unit that is not enabled rather
  // than a link to a missing file.
  if (::unlink(join(wants, name).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(last_os_error());
  if (::unlink(join(folder, name).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return fail(last_os_error());
  return flush_folder(folder);
}

}  // namespace vorn::platform
