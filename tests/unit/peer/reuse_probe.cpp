// Run as the first process of a private pid namespace (unshare --pid --fork
// --mount-proc): identifies a child, lets it exit, forces the next child onto the
// same pid through ns_last_pid, and prints what the first child's record says of
// the second. Lines: "reused", "verify=<kind>", "start_matches=<0|1>",
// "second=<kind or ok>", "same_start=<0|1>"; or "error=<text>".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "peer/peer_process.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace {

const char* kind(vorn::peer::PeerCheck e) {
  static constexpr const char* names[] = {"Invalid",  "Unavailable", "Expired", "Changed",
                                          "Mismatch", "Malformed",   "Io",      "Ok"};
  return names[static_cast<int>(e)];
}

pid_t spawn_sleep() {
  pid_t pid = -1;
  char program[] = "/usr/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

int say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() {
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
  const pid_t first = spawn_sleep();
  if (first <= 0) return say("error=spawn");
  // sleep has run its exec once its image is sleep; before that it is this program.
  for (int i = 0; i < 2000; ++i) {
    auto image = vorn::platform::process_image_path(first);
    if (image && image->ends_with("/sleep")) break;
    ::usleep(1000);
  }
  auto peer = vorn::peer::PeerProcess::open(static_cast<std::uint32_t>(first), soon());
  if (!peer) return say(std::string("error=open ") + kind(peer.error()));
  end(first);
  // Start times count clock ticks since boot: let one pass, so the identity of a
  // process started now cannot equal the first child's by coarseness alone.
  const auto first_ticks = std::stoull(peer->creation_time().start_ticks);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticks_now = static_cast<unsigned long long>(now.tv_sec) * ::sysconf(_SC_CLK_TCK) +
                           static_cast<unsigned long long>(now.tv_nsec) * ::sysconf(_SC_CLK_TCK) / 1000000000ULL;
    if (ticks_now > first_ticks) break;
    ::usleep(1000);
  }

  std::ofstream(("/proc/sys/kernel/ns_last_pid")) << first - 1;
  const pid_t second = spawn_sleep();
  if (second != first) {
    end(second);
    return say("error=pid " + std::to_string(second) + " after " + std::to_string(first));
  }
  say("reused");
  for (int i = 0; i < 2000; ++i) {
    auto image = vorn::platform::process_image_path(second);
    if (image && image->ends_with("/sleep")) break;
    ::usleep(1000);
  }
  const auto verified = peer->verify(soon());
  say(std::string("verify=") + (verified ? "ok" : kind(verified.error())));
  const auto ticks = vorn::platform::process_start_ticks(second);
  const auto boot = vorn::platform::boot_id();
  using Start = vorn::records::ProcessStart;
  say(std::string("start_matches=") +
      (ticks && boot && vorn::peer::process_start_matches(*peer, Start{Start::Linux{*boot, *ticks}}) ? "1" : "0"));
  auto again = vorn::peer::PeerProcess::open(static_cast<std::uint32_t>(second), soon());
  say(std::string("second=") + (again ? "ok" : kind(again.error())));
  say(std::string("same_start=") + (again && again->creation_time() == peer->creation_time() ? "1" : "0"));
  say(std::string("verify_again=") + (peer->verify(soon()) ? "ok" : kind(peer->verify(soon()).error())));
  end(second);
  return 0;
}
