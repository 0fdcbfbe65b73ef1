/*
 * Answers questions about processes from the proc file system and a few system calls. Most queries
 * take the same path: a proc path is built, the record is read as text, and a strict parser
 * returns the value or fails. Start ticks, user ids and handle pids come in two forms that share a
 * parser: one opens the record by name on each call, the other rereads a descriptor that the
 * caller got from open_process_record or open_handle_record and keeps open. Only boot_id keeps
 * something between calls, its own open record.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

namespace vorn::platform {
namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::string handle_record_path(int handle) { return "/proc/self/fdinfo/" + std::to_string(handle); }

Result<std::string, OsError> read_proc_file(const std::string& path) { return read_regular_file(path); }

// The whole record behind `fd`, read from its start: the system writes it anew for
// each read, so a short read is the whole of it.
Result<std::string, OsError> read_record_at_start(int fd) {
  // A filled buffer may mean more text follows, so it doubles and reading goes on. With 5000
  // bytes, the first read fills 4096, the buffer grows to 8192, and the second read brings 904 and
  // ends the loop. pread leaves the descriptor's own offset alone, so a held record can be read
  // again from the start.
  std::string text(4096, '\0');
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    done += static_cast<std::size_t>(n);
    if (n == 0 || done < text.size()) break;
    text.resize(text.size() * 2);
  }
  text.resize(done);
  return text;
}

Result<ScopedFd, OsError> open_record(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(last_os_error());
  return ScopedFd(fd);
}

// The value after "Name:" on its own line of a /proc status-like record.
std::string_view field_line(std::string_view text, std::string_view name) {
  // Matching only at line starts keeps a name inside another line's value from being taken. A
  // missing name gives an empty view, which the id and capability parsers reject but the group
  // list takes as no groups. The result points into `text`, which must outlive it.
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    const auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.starts_with(name)) return line.substr(name.size());
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return {};
}

bool parse_unsigned(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "12x". Signs, leading blanks and overflow fail as well.
  return ec == std::errc() && end == text.data() + text.size();
}

Result<std::uint32_t, OsError> id_field(std::string_view text) {
  std::uint64_t value = 0;
  if (!parse_unsigned(text, value) || value > 0xffffffffu) return fail(OsError{EINVAL});
  return static_cast<std::uint32_t>(value);
}

// The next word of a status line's value (words are separated by white space);
// nothing at its end.
std::optional<std::string_view> next_word(std::string_view& rest) {
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  // Without a separator find_first_of gives npos, the largest size, and min turns that into the
  // end of the text. From "\t1000\t0" the word is "1000" and "\t0" stays in `rest` for the next
  // call.
  const auto end = std::min(rest.find_first_of(" \t"), rest.size());
  const std::string_view word = rest.substr(0, end);
  rest = rest.substr(end);
  return word;
}

// The first N ids of a status line's value.
template <std::size_t N>
Result<std::array<std::uint32_t, N>, OsError> id_fields(std::string_view rest) {
  // Fewer than N words is an error; words after the Nth are ignored.
  std::array<std::uint32_t, N> ids{};
  for (auto& id : ids) {
    const auto word = next_word(rest);
    if (!word) return fail(OsError{EINVAL});
    id = VORN_TRY(id_field(*word));
  }
  return ids;
}

// A capability set: 16 hexadecimal digits.
Result<std::uint64_t, OsError> capability_field(std::string_view text) {
  const std::string_view word = next_word(text).value_or(std::string_view{});
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
  // An absent line arrives here as an empty word and fails, so it is never mistaken for an empty
  // set. "0000000000000003" gives 3, capabilities 0 and 1.
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return fail(OsError{EINVAL});
  return value;
}

// Field 22 of a stat record.
Result<std::string, OsError> start_ticks_in(const std::string& text) {
  // The command name may hold spaces and ')': the fields resume after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fail(OsError{EINVAL});
  // For "7 (a) b) S 1 ..." the rest is " S 1 ...", so "S" is field 3 and "1" field 4.
  std::string_view rest = std::string_view(text).substr(close + 1);
  // After ')' come field 3 (state) onwards; field 22 is the 20th of them.
  for (int field = 3;; ++field) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return fail(OsError{EINVAL});
    rest = rest.substr(start);
    const auto end = rest.find_first_of(" \n");
    // At a newline the value is empty and the rest stops advancing, but `field` still counts up to
    // 22, where the empty value is refused. A short record therefore ends in an error, not an
    // endless loop.
    const auto value = rest.substr(0, end);
    if (field == 22) {
      std::uint64_t ticks = 0;
      if (!parse_unsigned(value, ticks)) return fail(OsError{EINVAL});
      return std::string(value);
    }
    if (end == std::string_view::npos) return fail(OsError{EINVAL});
    rest = rest.substr(end);
  }
}

// The process id of a pidfd's descriptor record.
Result<pid_t, OsError> handle_pid_in(const std::string& text) {
  auto value = field_line(text, "Pid:");
  const auto start = value.find_first_not_of(" \t");
  // A record without a "Pid:" value is malformed (EINVAL), which callers can tell from a handle
  // whose process is gone (ESRCH).
  if (start == std::string_view::npos) return fail(OsError{EINVAL});
  value = value.substr(start);
  // An exited process shows -1; anything that is not a positive id is no process.
  std::uint64_t pid = 0;
  // "-1" fails in parse_unsigned, which takes no sign. The upper limit keeps the cast to pid_t
  // from changing the value.
  if (!parse_unsigned(value, pid) || pid == 0 || pid > 0x7fffffff) return fail(OsError{ESRCH});
  return static_cast<pid_t>(pid);
}

}  // namespace

Result<std::string, OsError> boot_id() {
  // Held open for the process's life, every call reading the system's answer anew;
  // read by name where it could not be opened once.
  static constexpr const char* kBootId = "/proc/sys/kernel/random/boot_id";
  // Opened by the first call only; a failure is remembered too, so later calls go by name without
  // trying this open again.
  static const Result<ScopedFd, OsError> record = open_record(kBootId);
  auto text = VORN_TRY(record ? read_record_at_start(record->get()) : read_proc_file(kBootId));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() != 36) return fail(OsError{EINVAL});
  return text;
}

Result<std::vector<std::string>, OsError> current_process_arguments() {
  const auto text = VORN_TRY(read_proc_file("/proc/self/cmdline"));
  std::vector<std::string> args;
  // Every argument ends in a NUL, the last one included.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    if (end == std::string::npos) return fail(OsError{EINVAL});
    // Empty arguments are kept, so positions stay right: "a", NUL, NUL, "b", NUL gives "a", "" and
    // "b". An empty record gives no arguments.
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

Result<std::string, OsError> process_start_ticks(pid_t pid) {
  return start_ticks_in(VORN_TRY(read_proc_file(proc_path(pid, "stat"))));
}

Result<std::string, OsError> process_start_ticks_of(int stat_record) {
  return start_ticks_in(VORN_TRY(read_record_at_start(stat_record)));
}

Result<ScopedFd, OsError> open_process_handle(pid_t pid) {
  // The handle binds to whichever process has the id at this moment. If the id may have changed
  // hands before the call, the caller has to check the identity after opening, for example by the
  // start ticks.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(last_os_error());
  return ScopedFd(static_cast<int>(fd));
}

Result<bool, OsError> process_handle_ended(int handle) {
  // A pidfd polls readable once its process has exited.
  pollfd p{handle, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return false;
    // poll also counts a descriptor that is not open as ready, with POLLNVAL set. Without this
    // mask a closed handle would pass for an exited process.
    if (n > 0 && (p.revents & (POLLNVAL | POLLERR)) == 0) return true;
    if (n > 0) return fail(OsError{EBADF});
    if (errno != EINTR) return fail(last_os_error());
  }
}

bool process_handle_running(int handle) {
  const auto ended = process_handle_ended(handle);
  // An error also gives false, so false alone does not prove an exit; process_handle_ended tells
  // the two apart.
  return ended && !*ended;
}

Result<pid_t, OsError> process_handle_pid(int handle) {
  return handle_pid_in(VORN_TRY(read_proc_file(handle_record_path(handle))));
}

Result<pid_t, OsError> process_handle_pid_of(int handle_record) {
  return handle_pid_in(VORN_TRY(read_record_at_start(handle_record)));
}

Result<std::array<std::uint32_t, 4>, OsError> process_user_ids(pid_t pid) {
  const auto text = VORN_TRY(read_proc_file(proc_path(pid, "status")));
  return id_fields<4>(field_line(text, "Uid:"));
}

Result<std::array<std::uint32_t, 4>, OsError> process_user_ids_of(int status_record) {
  const auto text = VORN_TRY(read_record_at_start(status_record));
  return id_fields<4>(field_line(text, "Uid:"));
}

Result<ScopedFd, OsError> open_process_record(pid_t pid, std::string_view name) {
  return open_record(proc_path(pid, name));
}

Result<ScopedFd, OsError> open_handle_record(int handle) { return open_record(handle_record_path(handle)); }

Result<ProcessCredentials, OsError> current_process_credentials() {
  // One read serves all the fields, so ids, groups and capabilities come from the same record.
  const auto text = VORN_TRY(read_proc_file("/proc/self/status"));
  ProcessCredentials credentials;
  credentials.uids = VORN_TRY(id_fields<4>(field_line(text, "Uid:")));
  credentials.gids = VORN_TRY(id_fields<4>(field_line(text, "Gid:")));
  std::string_view groups = field_line(text, "Groups:");
  while (const auto word = next_word(groups)) credentials.groups.push_back(VORN_TRY(id_field(*word)));
  credentials.effective_capabilities = VORN_TRY(capability_field(field_line(text, "CapEff:")));
  credentials.permitted_capabilities = VORN_TRY(capability_field(field_line(text, "CapPrm:")));
  return credentials;
}

Result<std::string, OsError> process_image_path(pid_t pid) {
  const auto link = proc_path(pid, "exe");
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return fail(last_os_error());
  // readlink cuts a long target without an error, so a completely filled buffer is treated as cut,
  // even if the target was exactly 4096 bytes.
  if (static_cast<std::size_t>(n) >= target.size()) return fail(OsError{ENAMETOOLONG});
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Result<FileKey, OsError> process_image_file(pid_t pid) {
  struct stat st {};
  // stat follows the exe link to the loaded file itself, not to whatever its path names now, so
  // the key still holds after the file was deleted or replaced.
  if (::stat(proc_path(pid, "exe").c_str(), &st) != 0) return fail(last_os_error());
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileKey, OsError> file_key(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  // Built from the same two fields as in process_image_file, so the keys compare directly. Both
  // are needed: an inode number is unique only within its device.
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace vorn::platform
