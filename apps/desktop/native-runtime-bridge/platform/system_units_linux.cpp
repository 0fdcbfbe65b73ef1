/*
 * Finds which systemd unit the process runs in and what systemd knows of a named unit. The first
 * answer comes from the process's cgroup path; the second runs `systemctl show`, splits its
 * key=value lines into a map, and reads the unit's text from the file that FragmentPath names.
 * Nothing is cached, so two calls may answer differently. With VORN_TEST_HOOKS defined and
 * VORN_TEST_SYSTEMD_UNITS set, system_units() hands out a folder of files in systemd's place.
 */
#include "platform/system_units.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/scoped_fd.hpp"

namespace vorn::platform {
namespace {

constexpr const char* kSystemctl = "/usr/bin/systemctl";

// The program asked: systemctl at its fixed path; a test build takes the first
// "systemctl" on PATH, so that a stand-in can answer in systemd's place.
int spawn_systemctl(pid_t* pid, const posix_spawn_file_actions_t* actions, char* const* argv, char* const* envp) {
#ifdef VORN_TEST_HOOKS
  return posix_spawnp(pid, "systemctl", actions, nullptr, argv, envp);
#else
  return posix_spawn(pid, kSystemctl, actions, nullptr, argv, envp);
#endif
}
constexpr std::size_t kAnswerLimit = 65536;

// systemctl's answer: its standard output when it exits 0.
Result<std::string, OsError> run_systemctl_show(std::string_view unit) {
  int out[2];
  // Close-on-exec keeps the write end out of children that other threads start meanwhile; a stray
  // copy would hold off the end of file awaited below. The dup2 onto standard output gives this
  // child a copy without the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(last_os_error());
  ScopedFd read_end(out[0]);
  ScopedFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail(OsError{ENOMEM});
  // The host may hold descriptors without close-on-exec; none of them reaches the tool.
  const bool prepared =
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
  if (!prepared) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(OsError{ENOMEM});
  }
  std::string name(unit);
  // The "--" ends the options, so a unit name that begins with a dash is still read as a name.
  const char* argv[] = {kSystemctl, "show", "--property=LoadState,FragmentPath,DropInPaths,UnitFileState",
                        "--", name.c_str(), nullptr};
  // The child gets these variables alone, not the caller's environment, which keeps the output
  // plain enough to split.
  const char* envp[] = {"LC_ALL=C", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", nullptr};
  pid_t pid = -1;
  const int rc = spawn_systemctl(&pid, &actions, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  posix_spawn_file_actions_destroy(&actions);
  { const ScopedFd close_now(write_end.release()); }  // the child holds the only write end
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return fail(OsError{rc});
  std::string answer;
  char buffer[4096];
  // Reading to the end comes before waitpid: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Chunks that would pass the limit are read but dropped whole, so the child can still finish:
    // with 65000 bytes held, 4096 more would make 69096 and are not kept.
    if (answer.size() + static_cast<std::size_t>(n) <= kAnswerLimit) answer.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(OsError{EIO});
  return answer;
}

// Splits at the first '=', so "A=b=c" gives A the value "b=c". Lines without '=' are skipped, and
// of a repeated key the first value stays.
std::map<std::string, std::string> properties_of(std::string_view answer) {
  std::map<std::string, std::string> properties;
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    const std::string_view line = answer.substr(0, end);
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      properties.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    // Without this break a last line lacking its line feed would loop for ever, since npos + 1
    // wraps to 0 and removes nothing.
    if (end == std::string_view::npos) break;
    answer.remove_prefix(end + 1);
  }
  return properties;
}

// The text of a file without one final line feed.
Result<std::string, OsError> read_line_file(const std::string& path) {
  std::string text = VORN_TRY(read_regular_file(path));
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The last component of the process's cgroup in the unified hierarchy
// ("0::/system.slice/<unit>").
Result<std::string, OsError> unit_of_cgroup() {
  const std::string text = VORN_TRY(read_line_file("/proc/self/cgroup"));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("0::/")) {
      // "0::/system.slice/a.service" yields "a.service"; a process in the root cgroup has just
      // "0::/", which leaves nothing and ends in ENOENT.
      const std::string_view unit = line.substr(line.rfind('/') + 1);
      if (unit.empty()) break;
      return std::string(unit);
    }
    // On a last line without a line feed, end + 1 is one more than what remains, and remove_prefix
    // must not go past the end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return fail(OsError{ENOENT});
}

class Systemd final : public SystemUnits {
 public:
  Result<std::string, OsError> current_unit() const override { return unit_of_cgroup(); }

  Result<std::optional<SystemUnitFacts>, OsError> read_unit(std::string_view name) const override {
    const std::string answer = VORN_TRY(run_systemctl_show(name));
    auto properties = properties_of(answer);
    // operator[] adds an empty string for a missing key, so absent and empty properties look alike
    // below. Adding to a std::map leaves this reference valid.
    const std::string& load_state = properties["LoadState"];
    if (load_state == "not-found") return std::nullopt;
    if (load_state.empty()) return fail(OsError{EIO});
    SystemUnitFacts facts;
    facts.has_drop_ins = !properties["DropInPaths"].empty();
    // Only the exact word counts: "static" or "enabled-runtime" leaves this false.
    facts.enabled = properties["UnitFileState"] == "enabled";
    // A unit loaded in another state (masked, bad setting) keeps an empty text and
    // so matches nothing.
    if (load_state == "loaded" && !properties["FragmentPath"].empty()) {
      facts.text = VORN_TRY(read_regular_file(properties["FragmentPath"]));
    }
    return facts;
  }
};

#ifdef VORN_TEST_HOOKS
// A folder standing for systemd, so that tests and the processes they start see
// the same units.
class UnitFolder final : public SystemUnits {
 public:
  explicit UnitFolder(std::string folder) : folder_(std::move(folder)) {}

  Result<std::string, OsError> current_unit() const override { return read_line_file(folder_ + "/current-unit"); }

  Result<std::optional<SystemUnitFacts>, OsError> read_unit(std::string_view name) const override {
    // The folder is checked first because a missing one would also give ENOENT below and pass for
    // an absent unit.
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(OsError{ENOTDIR});
    const std::string unit = folder_ + "/" + std::string(name);
    // lstat does not follow links, so a dangling link is not taken for an absent unit.
    if (::lstat(unit.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return fail(last_os_error());
    }
    SystemUnitFacts facts;
    facts.text = VORN_TRY(read_regular_file(unit));
    facts.has_drop_ins = ::lstat((unit + ".d").c_str(), &st) == 0;
    facts.enabled = ::lstat((folder_ + "/multi-user.target.wants/" + std::string(name)).c_str(), &st) == 0;
    return facts;
  }

 private:
  std::string folder_;
};
#endif

}  // namespace

const SystemUnits& system_units() {
#ifdef VORN_TEST_HOOKS
  if (const char* folder = std::getenv("VORN_TEST_SYSTEMD_UNITS")) {
    static thread_local std::optional<UnitFolder> stand_in;
    // Rebuilt at each call, so a changed variable takes effect; being per thread, it is not
    // replaced by calls from other threads.
    stand_in.emplace(folder);
    return *stand_in;
  }
#endif
  static const Systemd systemd;
  return systemd;
}

}  // namespace vorn::platform
