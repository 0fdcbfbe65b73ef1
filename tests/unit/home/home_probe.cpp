// Runs one record or lock operation in a process of its own, so a test can kill it
// midway or see a lock from another process, and prints one line per event.
//
//   home_probe write-loop HOME  replaces local/runtime.json over and over; "writing"
//                               after the first replacement
//   home_probe hold-lock HOME   takes the runtime lock, prints "locked", waits to be killed
//   home_probe try-lock HOME    takes the runtime lock once: "locked" or "error=..."
//   home_probe describe         describes this process: "pid=N started=T sha256=HEX"
//                               or "error=...", then waits to be killed

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "home/current_process.hpp"
#include "home/record_writer.hpp"
#include "home/runtime_lock.hpp"
#include "probe_report.hpp"
#include "runtime_error/diagnostics.hpp"

using namespace vorn;

namespace {

// The two records the loop writes in turn; they differ in length and content, so a
// torn record shows.
const std::string kFirst(3000, 'a');
const std::string kSecond(9000, 'b');

int write_loop(const protection::HeldFolder& local) {
  for (unsigned round = 0;; ++round) {
    if (auto written = home::write_record_file(local, protection::RecordKind::Runtime, round % 2 ? kSecond : kFirst);
        !written) {
      return report_error(written.error());
    }
    if (round == 0) report("writing");
  }
}

int take_lock(const protection::HeldFolder& local, bool hold) {
  auto file = home::open_runtime_lock_file(local);
  if (!file) return report_error(file.error());
  auto lock = home::lock_file_exclusive(std::move(*file));
  if (!lock) return report_error(lock.error());
  report("locked");
  while (hold) ::pause();
  return 0;
}

int describe() {
  auto current = home::describe_current_process();
  if (!current) {
    report_error(current.error());
  } else {
    static constexpr char hex[] = "0123456789abcdef";
    std::string digest;
    for (const auto b : current->image_sha256) digest += {hex[b >> 4], hex[b & 15]};
    report("pid=" + std::to_string(current->pid) + " started=" + current->started + " sha256=" + digest);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "describe") return describe();
  if (argc != 3) {
    std::fprintf(stderr, "usage: home_probe write-loop HOME | hold-lock HOME | try-lock HOME | describe\n");
    return 2;
  }
  auto local = protection::open_protected(argv[2], "local", false);
  if (!local) return report_error(local.error());
  if (command == "write-loop") return write_loop(*local);
  if (command == "hold-lock") return take_lock(*local, true);
  if (command == "try-lock") return take_lock(*local, false);
  return 2;
}
