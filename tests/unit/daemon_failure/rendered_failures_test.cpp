// Failure messages thrown by the built bridge module in node read back by the
// desktop's parser: the line's vocabularies and the bridge's rendering agree.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/failure.hpp"
#include "runtime_host.hpp"
#include "spawn_program.hpp"
#include "temp_folder.hpp"

namespace {

// The messages node printed, one a line, for the scripted calls.
std::vector<std::string> thrown_messages(const std::filesystem::path& folder, const std::string& calls) {
  // The script gets this path through OUT and writes its lines there, so whatever node itself
  // prints cannot mix with the messages.
  const auto out = folder / "messages.txt";
  // Each scripted call adds one entry in call order, either the thrown message or "no error", so a
  // call that does not throw still keeps its place in the result.
  const std::string script = "const bridge = require(process.env.VORN_BRIDGE_MODULE);\n"
                             "const fs = require('node:fs');\n"
                             "const lines = [];\n"
                             "const thrown = (f) => { try { f(); lines.push('no error'); } catch (e) { lines.push(e.message); } };\n" +
                             calls + "fs.writeFileSync(process.env.OUT, lines.join('\\n') + '\\n');\n";
  // Leak detection is off because a leak found at exit would turn node's exit status nonzero, and
  // the messages would then be dropped below. HOME and XDG_DATA_HOME point into the temporary
  // folder.
  std::vector<std::string> env{"VORN_BRIDGE_MODULE=" + std::string(VORN_BRIDGE_MODULE), "OUT=" + out.string(),
                               "ASAN_OPTIONS=detect_leaks=0", "HOME=" + folder.string(),
                               "XDG_DATA_HOME=" + (folder / "data").string()};
  for (const auto& extra : runtime_host_env()) env.push_back(extra);
  const pid_t pid = spawn_program({VORN_NODE_EXECUTABLE, "-e", script}, env);
  if (pid <= 0) return {};
  int status = 0;
  // A failed wait, death by a signal and a nonzero exit all give an empty list, which the caller
  // notices by its size.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RenderedFailures, messages_of_the_real_module_parse_to_their_op_check_and_class) {
  TempFolder folder;
  const auto home = folder.path() / "home";
  std::filesystem::create_directory(home);
  // Replaces the mode the umask left with 0700, so group and others have no access to the home.
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  // runtimeSetup is called with no argument at all, runtimePrepare with JSON that holds only the
  // home. The path is pasted into a single-quoted JavaScript string, so it must hold no quote or
  // backslash.
  const auto messages = thrown_messages(
      folder.path(), "thrown(() => bridge.runtimeSetup());\n"
                     "thrown(() => bridge.runtimePrepare(JSON.stringify({ home: '" + home.string() + "' })));\n");
  ASSERT_EQ(messages.size(), 2U);

  const auto setup = vorn::desktop::daemon::parse_runtime_failure(messages[0]);
  ASSERT_TRUE(setup) << messages[0];
  EXPECT_EQ(setup->op, "runtimeSetup");
  EXPECT_EQ(setup->check, "call.arguments");
  EXPECT_EQ(setup->error_class, "runtime.unknown");

  const auto prepare = vorn::desktop::daemon::parse_runtime_failure(messages[1]);
  ASSERT_TRUE(prepare) << messages[1];
  EXPECT_EQ(prepare->op, "runtimePrepare");
  // Only the presence of a check and a class is asserted here, so the test does not settle which
  // check refuses the call.
  EXPECT_TRUE(prepare->check) << messages[1];
  EXPECT_TRUE(prepare->error_class) << messages[1];
}

}  // namespace
