// The program's own children (the opener, the quiet children such as the runtime
// set-up) start with no signal blocked and none ignored, whatever the starting
// thread holds: the program holds SIGTERM and SIGINT from its first line, and the
// threads it starts before the framework takes them over keep them blocked.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/shell_open.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr unsigned long kExitSignals = (1UL << (SIGTERM - 1)) | (1UL << (SIGINT - 1));

// The hexadecimal mask `name` of a /proc status text.
unsigned long mask_of(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << name << " in " << status;
  return ~0UL;
}

std::string wait_for_file(const fs::path& file) {
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return read_text(file);
}

TEST(ChildSignals, children_start_with_no_signal_blocked_or_ignored) {
  TempFolder root;
  const fs::path report = root.path() / "status";
  // A stand-in child that reports its own signal state, written whole by a rename.
  // It reads its own status first thing: a shell asked from a child of its own may
  // be caught waiting for that child with every signal blocked.
  const fs::path child = root.path() / "xdg-open";
  write_text(child, "#!/usr/bin/python3\nimport os\nstatus = open('/proc/self/status').read()\n"
                    "open('" + report.string() + ".tmp', 'w').write(status)\n"
                    "os.rename('" + report.string() + ".tmp', '" + report.string() + "')\n");
  fs::permissions(child, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (root.path().string() + ":" + old_path).c_str(), 1);

  struct Case {
    std::string name;
    std::function<bool()> start;
  };
  const std::vector<Case> cases = {
      {"the opener", [] { return vorn::platform::shell_open("https://vorn.example/").has_value(); }},
      {"a quiet child", [&child] {
         auto started = vorn::platform::ChildProcess::spawn_quiet(child.string(), {});
         return started.has_value() && started->wait().has_value();
       }},
  };
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ::sigaction(SIGINT, &ignore, &before);
  for (const auto& c : cases) {
    fs::remove(report);
    std::string starter_status;
    bool started = false;
    std::thread([&] {
      sigset_t held;
      sigemptyset(&held);
      sigaddset(&held, SIGTERM);
      sigaddset(&held, SIGINT);
      ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
      starter_status = read_text("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/status");
      started = c.start();
    }).join();
    ASSERT_TRUE(started) << c.name;
    ASSERT_EQ(mask_of(starter_status, "SigBlk") & kExitSignals, kExitSignals) << c.name;
    const std::string status = wait_for_file(report);
    EXPECT_EQ(mask_of(status, "SigBlk") & kExitSignals, 0UL) << c.name << "\n" << status;
    EXPECT_EQ(mask_of(status, "SigIgn") & kExitSignals, 0UL) << c.name << "\n" << status;
  }
  ::sigaction(SIGINT, &before, nullptr);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
