/*
 * Follows an autostart binding on its way to a systemd user unit. autostart_task_binding checks
 * the binding and a uid and yields a task, task_unit_text renders that task, and
 * set_autostart_task or apply_autostart_task puts the result in the user's systemd folder. The
 * early tests vary one input at a time and look only at the task or its refusal. The later ones
 * write real files below a temporary folder, so the environment has to be redirected before
 * anything is registered.
 */
#include "service/logon_task.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "install_id.hpp"
#include "run_tool.hpp"
#include "scoped_env.hpp"
#include "temp_folder.hpp"

namespace vorn::service {
namespace {

namespace fs = std::filesystem;

// Valid by default, so a test passes only the path it wants to vary.
AutostartBinding binding(const std::string& daemon = "/opt/vorn/runtime/1.2.3/vornd",
                         const std::string& home = "/home/u/.local/share/Vorn") {
  return AutostartBinding{kId, home, daemon, std::string("\\Vorn\\") + kId + "\\vornd", true};
}

// Folds success and failure into one string, so a table can hold "ok" or the exact message in the
// same column.
std::string refusal(const IoResult<AutostartTask>& task) { return task ? "ok" : *task.error().message(); }

TEST(LogonTaskBinding, task_path_and_user_forms) {
  struct Case {
    const char* name;
    std::string task_path;
    std::string user;
    const char* expected;
  };
  // The path needs a name after the folder prefix and may not end in a backslash. The user must be
  // plain digits: 4294967295 with ten digits passes, 10000000000 with eleven does not.
  const std::string good = std::string("\\Vorn\\") + kId + "\\vornd";
  const Case cases[] = {
      {"the task of the home", good, "1000", "ok"},
      {"a name right after the folder prefix", "\\Vorn\\x", "1000", "ok"},
      {"uid 0", good, "0", "ok"},
      {"ten digits", good, "4294967295", "ok"},
      {"the folder prefix alone", "\\Vorn\\", "1000", "invalid runtime task binding"},
      {"a path ending in a backslash", good + "\\", "1000", "invalid runtime task binding"},
      {"another folder", "\\Other\\vornd", "1000", "invalid runtime task binding"},
      {"an empty user", good, "", "invalid runtime task binding"},
      {"eleven digits", good, "10000000000", "invalid runtime task binding"},
      {"a letter", good, "10a0", "invalid runtime task binding"},
      {"a SID on this host", good, "S-1-5-21-1-2-3-1001", "invalid runtime task binding"},
      {"a signed uid", good, "-1", "invalid runtime task binding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid binding for each case leaves the path or the user from the table as the only
    // possible reason for a refusal.
    AutostartBinding b = binding();
    b.task_path = c.task_path;
    const auto task = autostart_task_binding(b, c.user);
    EXPECT_EQ(refusal(task), c.expected);
    if (task) {
      EXPECT_EQ(task->task_path, c.task_path);
      EXPECT_EQ(task->user_sid, c.user);
    }
  }
  const auto task = autostart_task_binding(binding(), "1000");
  ASSERT_TRUE(task);
  // The folder is the task path without its last part, so \Vorn\<id>\vornd gives \Vorn\<id>.
  EXPECT_EQ(task->folder, std::string("\\Vorn\\") + kId);
  EXPECT_EQ(task->description, std::string("vorn-runtime-autostart/v1 ") + kId);
  EXPECT_EQ(task->executable, "/opt/vorn/runtime/1.2.3/vornd");
  EXPECT_EQ(task->arguments,
            (std::vector<std::string>{"--vorn-internal=persistent-start-v1", "--home", "/home/u/.local/share/Vorn"}));
}

// The home is one argument as it stands: the unit writer quotes it, never the task.
TEST(LogonTaskBinding, paths_become_text_and_the_home_one_argument) {
  // Bytes that are not valid UTF-8 turn into U+FFFD. The truncated pair e2 82 is a valid beginning
  // and becomes one mark, while none of the three surrogate bytes can continue a sequence, so they
  // become three.
  const struct {
    const char* name;
    std::string path;
    std::string text;
  } cases[] = {
      {"blanks and quotes", "/srv/vorn home/\"a\" 'b' \\c", "/srv/vorn home/\"a\" 'b' \\c"},
      {"an invalid byte", "/home/u\xff/Vorn", "/home/u\uFFFD/Vorn"},
      {"a truncated sequence", "/home/\xe2\x82/Vorn", "/home/\uFFFD/Vorn"},
      {"a surrogate", "/home/\xed\xa0\x80/Vorn", "/home/\uFFFD\uFFFD\uFFFD/Vorn"},
      {"valid UTF-8", "/home/j\u00f6rg/Vorn", "/home/j\u00f6rg/Vorn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same odd path goes into both the daemon and the home, so one case covers the executable
    // as well as the argument.
    const auto task = autostart_task_binding(binding("/opt" + c.path + "/vornd", c.path), "1000");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->executable, "/opt" + c.text + "/vornd");
    EXPECT_EQ(task->arguments,
              (std::vector<std::string>{"--vorn-internal=persistent-start-v1", "--home", c.text}));
  }
}

// A line feed in a path would end ExecStart= and start a setting of its own.
TEST(LogonTaskBinding, control_characters_in_paths_are_refused) {
  EXPECT_EQ(refusal(autostart_task_binding(binding("/opt/vornd\nExecStartPre=/bin/evil"), "1000")),
            "invalid runtime task binding");
  EXPECT_EQ(refusal(autostart_task_binding(binding("/opt/vornd", "/home/u\r/Vorn"), "1000")),
            "invalid runtime task binding");
  // The same daemon path without the line feed is accepted, which pins the refusals above on the
  // control characters.
  EXPECT_TRUE(autostart_task_binding(binding("/opt/vornd"), "1000"));
}

TEST(LogonTaskBinding, the_windows_sid_rule) {
  // The longest accepted text has 184 characters: the prefix S-1- takes 4, so 180 digits fit and
  // 181 do not. The prefix alone passes, but its letter case and second hyphen are required.
  const std::pair<std::string, bool> cases[] = {
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-", true},
      {"S-1-" + std::string(180, '1'), true},
      {"S-1-" + std::string(181, '1'), false},  // 185 characters
      {"s-1-5-21-1-2-3-1013", false},
      {"S-1", false},
      {"S-1-5-21 1", false},
      {"1000", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_windows_sid_text(text), accepted);
  }
}

TEST(LogonTaskBinding, user_matches_by_uid_value) {
  // An empty text on either side is no match.
  EXPECT_TRUE(task_user_matches("1000", "1000"));
  EXPECT_TRUE(task_user_matches("0", "0"));
  EXPECT_FALSE(task_user_matches("1000", "1001"));
  EXPECT_FALSE(task_user_matches("", "1000"));
  EXPECT_FALSE(task_user_matches("1000", ""));
}

// Both tasks are built before the unit is touched: a refused binding on either side
// leaves the registered unit as it was.
TEST(LogonTaskApply, a_refused_binding_registers_nothing) {
  TempFolder config;
  // The unit lands in systemd/user below this folder, which keeps the real configuration of the
  // account running the tests out of reach.
  const ScopedEnv config_home("XDG_CONFIG_HOME", config.path().c_str());
  const std::string user = std::to_string(::geteuid());
  const fs::path unit = config.path() / "systemd" / "user" / "vornd.service";
  const AutostartBinding first = binding("/opt/vorn/runtime/1.2.3/vornd");
  const AutostartBinding second = binding("/opt/vorn/runtime/1.2.4/vornd");
  ASSERT_TRUE(set_autostart_task(autostart_task_binding(first, user).value(), false));
  const std::string registered = read_text(unit);
  // The inode is kept along with the text, because a unit replaced by a new file with identical
  // content would pass a comparison of text alone.
  struct stat before {};
  ASSERT_EQ(::stat(unit.c_str(), &before), 0);

  AutostartBinding no_task_name = second;
  no_task_name.task_path = "\\Vorn\\";
  // The first two pairs spoil the new binding, once by its task path and once by its daemon path.
  // The third spoils the old one while the new one is valid, so checking the target alone would
  // not be enough.
  const std::pair<AutostartBinding, AutostartBinding> refused[] = {
      {first, no_task_name},
      {first, binding("/opt/vorn/runtime/1.2.4/vornd\nExecStartPre=/bin/evil")},
      {no_task_name, second},
  };
  for (const auto& [from, to] : refused) {
    const auto applied = apply_autostart_task(from, to, user);
    ASSERT_FALSE(applied);
    EXPECT_EQ(*applied.error().message(), "invalid runtime task binding");
    struct stat after {};
    ASSERT_EQ(::stat(unit.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_text(unit), registered);
  }

  // The same two bindings go through once neither is spoiled, and the file then holds exactly the
  // text rendered for the second.
  ASSERT_TRUE(apply_autostart_task(first, second, user));
  EXPECT_EQ(read_text(unit), task_unit_text(autostart_task_binding(second, user).value()).value());
}

TEST(LogonTaskUnit, text_is_exact_and_passes_systemd_verify) {
  TempFolder temp;
  const fs::path daemon = temp.path() / "runtime" / "1.2.3" / "vornd";
  fs::create_directories(daemon.parent_path());
  // systemd-analyze verify complains about an ExecStart= program that does not exist, so a real
  // executable has to sit at the daemon path.
  fs::copy_file("/bin/true", daemon);
  // The blank forces quotes around the home, and its percent and dollar signs come out doubled:
  // 50%$x is written as 50%%$$x.
  const auto task = autostart_task_binding(binding(daemon.string(), "/srv/vorn home/50%$x"), "1000");
  ASSERT_TRUE(task);
  const auto text = task_unit_text(*task);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("[Unit]\nDescription=vorn-runtime-autostart/v1 ") + kId +
                       "\n\n[Service]\nExecStart=" + daemon.string() +
                       " --vorn-internal=persistent-start-v1 --home \"/srv/vorn home/50%%$$x\"\n\n[Install]\n"
                       "WantedBy=default.target\n");

  // The file needs the .service suffix, since systemd-analyze takes the unit type from the name.
  write_text(temp.path() / "vornd.service", *text);
  // A private runtime folder lets the --user check run without a login session.
  fs::create_directory(temp.path() / "xdg-runtime");
  const ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (temp.path() / "xdg-runtime").c_str());
  EXPECT_TRUE(run_tool({"systemd-analyze", "--user", "verify", (temp.path() / "vornd.service").string()}));

  // A copy of the accepted task with one argument changed is refused, so the renderer takes only
  // the arguments it expects and does not write out whatever a task holds.
  AutostartTask other = *task;
  other.arguments[1] = "--other";
  const auto refused = task_unit_text(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(*refused.error().message(), "Windows Task Scheduler unavailable");
}

}  // namespace
}  // namespace vorn::service
