/*
 * Opens peers on real child processes and checks which PeerCheck comes back once the process has
 * ended, its image was replaced or its user is another one. Most tests start a copy of sleep in a
 * temporary folder, wait for its exec, open a peer on its pid, then disturb the child and ask
 * again. The exec wait has to come before the open, or the peer could record the wrong image.
 * Reuse of a pid is tested through a separate probe program, and hashing and pinned opens are
 * tested on plain files. The tests that need another user or a pid namespace skip unless run as
 * root.
 */
#include "peer/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "protection/current_process.hpp"
#include "protection/verified_folder.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using vorn::peer::PeerCheck;
using vorn::peer::PeerProcess;

namespace {

// A deadline is a fixed point in time, so each call gets a new one; one kept from the start of a
// test would also be used up by the waits in between.
auto in_five_seconds() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// A copy of sleep in a folder of the test's own, so its image can be replaced.
struct SleepingChild {
  // With a prefix, its first word becomes the program and the image follows the remaining words:
  // {"/usr/bin/setpriv", "--reuid=65534"} runs setpriv --reuid=65534 <image> 30. Without one the
  // image is run directly.
  explicit SleepingChild(const fs::path& folder, std::vector<std::string> prefix = {})
      : image(folder / "peer-sleep") {
    fs::copy_file("/usr/bin/sleep", image, fs::copy_options::overwrite_existing);
    std::string program = image.string();
    if (!prefix.empty()) {
      program = prefix.front();
      prefix.erase(prefix.begin());
      prefix.push_back(image.string());
    }
    // The child ends by itself after 30 seconds, so whatever a test does with the live process has
    // to fit in that time.
    prefix.push_back("30");
    child = std::make_unique<ChildProcess>(program, prefix, std::vector<std::string>{},
                                           fs::path(VORN_ARTIFACT_DIR) / "peer-sleep.stderr", "");
  }
  // Waits until the child runs the copied image (after any exec on the way).
  [[nodiscard]] bool exec_done() const {
    // The pid exists before the exec, while its image is still another program. A path that can't
    // be read yet is treated like a wrong one and tried again; only the 20 second limit gives
    // false.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto path = vorn::platform::process_image_path(pid());
      if (path && *path == image.string()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  [[nodiscard]] pid_t pid() const { return child->pid(); }

  fs::path image;
  // Held by pointer because the process may start only when the copied image is in place, which is
  // in the constructor's body.
  std::unique_ptr<ChildProcess> child;
};

// The high half of each byte comes first, as sha256sum prints it: 0xa7 gives "a7", and a whole
// digest of 32 bytes gives 64 characters.
std::string sha256_hex(const vorn::peer::Sha256& digest) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

TEST(PeerProcess, IdentifiesAChildAndPinsItsStartAndImage) {
  TempFolder folder;
  SleepingChild sleeper(folder.path());
  ASSERT_TRUE(sleeper.exec_done());

  auto peer = PeerProcess::open(static_cast<std::uint32_t>(sleeper.pid()), in_five_seconds());
  ASSERT_TRUE(peer) << static_cast<int>(peer.error());
  EXPECT_EQ(peer->pid(), static_cast<std::uint32_t>(sleeper.pid()));
  EXPECT_EQ(peer->recorded_image_path(), sleeper.image.string());
  EXPECT_EQ(peer->token_user(), ::getuid());
  EXPECT_TRUE(peer->verify(in_five_seconds()));

  // An independent program hashes the same file. Its line starts with the 64 hex digits and goes
  // on with the file name, which substr cuts off.
  ChildProcess sum("/usr/bin/sha256sum", {sleeper.image.string()}, {}, fs::path(VORN_ARTIFACT_DIR) / "sha256sum.stderr",
                   "");
  const auto printed = sum.wait_for("");
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->substr(0, 64), sha256_hex(peer->image_sha256()));

  const auto ticks = vorn::platform::process_start_ticks(sleeper.pid());
  const auto boot = vorn::platform::boot_id();
  ASSERT_TRUE(ticks && boot);
  using Start = vorn::records::ProcessStart;
  EXPECT_TRUE(vorn::peer::process_start_matches(*peer, Start{Start::Linux{*boot, *ticks}}));
  // The boot id is still right and only the ticks differ, 1234 becoming 12340 for instance, so a
  // match on the boot id alone would be caught here. The next check gives the same digits in the
  // Windows form, which must not match either.
  EXPECT_FALSE(vorn::peer::process_start_matches(*peer, Start{Start::Linux{*boot, *ticks + "0"}}));
  EXPECT_FALSE(vorn::peer::process_start_matches(*peer, Start{Start::Windows{*ticks}}));

  // The image is this file, and not another one.
  const int same = ::open(sleeper.image.c_str(), O_RDONLY | O_CLOEXEC);
  // The image is a copy of this file, so both hold the same bytes. Mismatch therefore shows that
  // the file itself is compared and not its content.
  const int other = ::open("/usr/bin/sleep", O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(vorn::peer::query_process_information(*peer, same));
  EXPECT_EQ(vorn::peer::query_process_information(*peer, other).error(), PeerCheck::Mismatch);
  ::close(same);
  ::close(other);
}

TEST(PeerProcess, ExitedChildStaysChanged) {
  TempFolder folder;
  SleepingChild sleeper(folder.path());
  ASSERT_TRUE(sleeper.exec_done());
  auto peer = PeerProcess::open(static_cast<std::uint32_t>(sleeper.pid()), in_five_seconds());
  ASSERT_TRUE(peer);

  sleeper.child->signal(SIGKILL);
  // Sending the signal doesn't wait for the death, so without this the checks below could still
  // meet a live process.
  ASSERT_TRUE(sleeper.child->wait_exit());
  EXPECT_EQ(peer->verify(in_five_seconds()).error(), PeerCheck::Changed);
  // Asked a second time because a failed check must not wear off: the peer stays Changed on later
  // calls.
  EXPECT_EQ(peer->verify(in_five_seconds()).error(), PeerCheck::Changed);
  // A new open has no earlier record to differ from. It finds no process at the pid, which is
  // Unavailable and not Changed.
  EXPECT_EQ(PeerProcess::open(static_cast<std::uint32_t>(sleeper.pid()), in_five_seconds()).error(),
            PeerCheck::Unavailable);
}

TEST(ProcessRecords, HeldRecordsAnswerAfreshForTheirProcessUntilItEnds) {
  TempFolder folder;
  SleepingChild sleeper(folder.path());
  ASSERT_TRUE(sleeper.exec_done());
  const pid_t pid = sleeper.pid();
  // The records and the handle are opened while the child lives and kept past its death, since the
  // last checks are about what an old descriptor answers.
  auto stat = vorn::platform::open_process_record(pid, "stat");
  auto status = vorn::platform::open_process_record(pid, "status");
  auto handle = vorn::platform::open_process_handle(pid);
  ASSERT_TRUE(stat && status && handle);
  auto handle_record = vorn::platform::open_handle_record(handle->get());
  ASSERT_TRUE(handle_record);

  // Read twice: each read is the system's answer of that moment, from the start.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(vorn::platform::process_start_ticks_of(stat->get()).value(),
              vorn::platform::process_start_ticks(pid).value());
    EXPECT_EQ(vorn::platform::process_user_ids_of(status->get()).value(),
              vorn::platform::process_user_ids(pid).value());
    EXPECT_EQ(vorn::platform::process_handle_pid_of(handle_record->get()).value(), pid);
  }

  sleeper.child->signal(SIGKILL);
  ASSERT_TRUE(sleeper.child->wait_exit());
  // A held record belongs to the process it was opened for, not to the pid number. After the exit
  // it gives ESRCH instead of repeating the last values it returned.
  EXPECT_EQ(vorn::platform::process_start_ticks_of(stat->get()).error().code, ESRCH);
  EXPECT_EQ(vorn::platform::process_user_ids_of(status->get()).error().code, ESRCH);
  EXPECT_EQ(vorn::platform::process_handle_pid_of(handle_record->get()).error().code, ESRCH);
}

TEST(PeerProcess, ImageRenamedOverIsChanged) {
  TempFolder folder;
  SleepingChild sleeper(folder.path());
  ASSERT_TRUE(sleeper.exec_done());
  auto peer = PeerProcess::open(static_cast<std::uint32_t>(sleeper.pid()), in_five_seconds());
  ASSERT_TRUE(peer);

  const auto replacement = folder.path() / "other";
  fs::copy_file("/usr/bin/true", replacement);
  // The rename puts another file at the path in one step while the child goes on running the old
  // one. Process, pid and start time are all unchanged, so only a check of what the path now names
  // can notice it.
  fs::rename(replacement, sleeper.image);
  EXPECT_EQ(peer->verify(in_five_seconds()).error(), PeerCheck::Changed);
}

TEST(PeerProcess, AnotherUsersChildIsChangedAtTheUserCheck) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  TempFolder folder;
  // The child runs as user 65534, who must be able to enter this folder and execute the image in
  // it.
  fs::permissions(folder.path(), fs::perms(0755));
  // setpriv changes the ids and then executes the image under the same pid, so exec_done also
  // waits until the change of user is over.
  SleepingChild sleeper(folder.path(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(sleeper.exec_done());
  const auto deadline = in_five_seconds();
  auto handle = vorn::platform::open_process_handle(sleeper.pid());
  ASSERT_TRUE(handle);
  // Read before the handle is moved into identify below. It shows that the child really runs as
  // 65534 while the test is user 0, so the refusal that follows has a user difference to find.
  EXPECT_EQ(vorn::peer::token_user_sid(handle->get()).value(), 65534u);
  EXPECT_EQ(PeerProcess::identify(std::move(*handle), static_cast<std::uint32_t>(sleeper.pid()), deadline).error(),
            PeerCheck::Changed);
}

TEST(PeerProcess, LaterProcessOnTheSamePidNeverVerifies) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a private pid namespace";
  // In a pid namespace of its own the probe can steer which pid comes next without touching the
  // rest of the system, and --mount-proc gives it a /proc that shows the pids of that namespace.
  ChildProcess probe("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", VORN_REUSE_PROBE_PATH}, {},
                     fs::path(VORN_ARTIFACT_DIR) / "reuse-probe.stderr", "");
  // Printed only if the second child really got the first one's pid. Otherwise the probe ends with
  // an "error=" line, which then appears as the failure text.
  ASSERT_TRUE(probe.wait_for("reused")) << (probe.lines().empty() ? "" : probe.lines().back());
  EXPECT_EQ(probe.wait_for("verify="), "verify=Changed");
  EXPECT_EQ(probe.wait_for("start_matches="), "start_matches=0");
  // The process now on the pid is a good peer when opened afresh, so the Changed above comes from
  // the old record and not from a process that can't be identified.
  EXPECT_EQ(probe.wait_for("second="), "second=ok");
  EXPECT_EQ(probe.wait_for("same_start="), "same_start=0");
  EXPECT_EQ(probe.wait_for("verify_again="), "verify_again=Changed");
  EXPECT_TRUE(probe.wait_exit());
}

TEST(PeerProcess, VerifyUnchangedChecksTheImageIsTheRegisteredFile) {
  TempFolder folder;
  fs::permissions(folder.path(), fs::perms(0755));
  SleepingChild sleeper(folder.path());
  ASSERT_TRUE(sleeper.exec_done());
  fs::copy_file("/usr/bin/true", folder.path() / "other");
  auto payload = vorn::protection::open_beneath(folder.path().string(), folder.path().string());
  ASSERT_TRUE(payload);
  ASSERT_TRUE(vorn::protection::add_executable(*payload, "peer-sleep"));
  ASSERT_TRUE(vorn::protection::add_executable(*payload, "other"));
  auto holder = vorn::peer::PeerProcess::open_by_id(sleeper.pid());
  ASSERT_TRUE(holder);

  EXPECT_TRUE(vorn::peer::PeerProcess::verify_unchanged(**holder, *vorn::protection::find_file(*payload, "peer-sleep").value()));
  // A passing check leaves the holder usable, so it can be checked again against the next file.
  EXPECT_FALSE((*holder)->failed.load());
  // One wrong file marks the holder for good. From here on image_path and even the check against
  // the right file give Changed, so a caller can't try files until one fits.
  EXPECT_EQ(vorn::peer::PeerProcess::verify_unchanged(**holder, *vorn::protection::find_file(*payload, "other").value()).error(),
            PeerCheck::Mismatch);
  EXPECT_TRUE((*holder)->failed.load());
  EXPECT_EQ(PeerProcess::image_path(**holder).error(), PeerCheck::Changed);
  EXPECT_EQ(vorn::peer::PeerProcess::verify_unchanged(**holder, *vorn::protection::find_file(*payload, "peer-sleep").value()).error(),
            PeerCheck::Changed);

  // A fresh holder of the same process passes until the process exits.
  auto again = PeerProcess::open_by_id(sleeper.pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(PeerProcess::image_path(**again).value(), sleeper.image.string());
  sleeper.child->signal(SIGKILL);
  ASSERT_TRUE(sleeper.child->wait_exit());
  EXPECT_EQ(PeerProcess::verify_unchanged(**again, *vorn::protection::find_file(*payload, "peer-sleep").value()).error(),
            PeerCheck::Changed);
  // The exit was noticed by the failed check just above, which marks the holder in the same way as
  // a wrong file does.
  EXPECT_TRUE((*again)->marked());
}

TEST(PeerProcess, NegativeIdsAreInvalid) {
  // 2147483648 is one more than the largest 32-bit signed pid, and as a pid_t it would turn
  // negative; 0xffffffff would become -1.
  EXPECT_EQ(PeerProcess::open(2147483648u, in_five_seconds()).error(), PeerCheck::Invalid);
  EXPECT_EQ(PeerProcess::open(0xffffffffu, in_five_seconds()).error(), PeerCheck::Invalid);
  EXPECT_EQ(vorn::peer::PeerProcess::open_by_id(-1).error(), PeerCheck::Invalid);
}

TEST(PeerProcess, CurrentProcessStartIsItsStatRecord) {
  const auto start = vorn::protection::process_creation_time();
  ASSERT_TRUE(start);
  const auto& form = std::get<vorn::records::ProcessStart::Linux>(start->value);
  // The file ends with a newline, and the id itself is 36 characters long.
  EXPECT_EQ(form.boot_id, read_text("/proc/sys/kernel/random/boot_id").substr(0, 36));
  const auto stat = read_text("/proc/self/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so counting starts
  // after the last one. The 2 skips ") " and lands on field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Reads fields 3 to 22 into the same string, which leaves the last one, the start time in ticks.
  for (int i = 3; i <= 22; ++i) fields >> field;
  EXPECT_EQ(form.start_ticks, field);
}

TEST(HashImage, SizeBoundsAreChanged) {
  TempFolder folder;
  const auto file = folder.path() / "image";
  write_text(file, std::string(200000, 'x'));
  auto pinned = vorn::peer::open_pinned(file.string(), false);
  ASSERT_TRUE(pinned);
  const auto identity = vorn::peer::image_file_identity(pinned->get()).value();
  EXPECT_TRUE(vorn::peer::hash_image(pinned->get(), identity, in_five_seconds()));

  // The file stays as it is and only the expected size moves by one, to 199999 and then to 200001.
  // Both directions must fail, or a file that grew or shrank could pass as the identified one.
  auto shorter = identity;
  shorter.size -= 1;  // the file reads past it while hashing
  EXPECT_EQ(vorn::peer::hash_image(pinned->get(), shorter, in_five_seconds()).error(), PeerCheck::Changed);
  auto longer = identity;
  longer.size += 1;  // the file ends before it
  EXPECT_EQ(vorn::peer::hash_image(pinned->get(), longer, in_five_seconds()).error(), PeerCheck::Changed);
  // Descriptor and identity are the ones that passed above, so only the deadline, already reached
  // when the call looks at it, can cause the refusal.
  EXPECT_EQ(vorn::peer::hash_image(pinned->get(), identity, std::chrono::steady_clock::now()).error(),
            PeerCheck::Expired);
}

TEST(OpenPinned, RefusesLinksSecondLinksAndWrongTypes) {
  TempFolder folder;
  const auto file = folder.path() / "image";
  write_text(file, "x");
  fs::create_directory(folder.path() / "dir");
  fs::create_directory_symlink(folder.path() / "dir", folder.path() / "dirlink");
  write_text(folder.path() / "dir" / "inside", "y");
  fs::create_symlink(file, folder.path() / "filelink");
  write_text(folder.path() / "twice", "z");
  fs::create_hard_link(folder.path() / "twice", folder.path() / "twice2");

  // In the calls below the second argument says whether a folder is wanted. An object of the wrong
  // type gives Changed, and only a name that doesn't exist gives Unavailable.
  const auto at = [&](const char* name) { return (folder.path() / name).string(); };
  EXPECT_TRUE(vorn::peer::open_pinned(at("image"), false));
  EXPECT_TRUE(vorn::peer::open_pinned(at("dir"), true));
  EXPECT_EQ(vorn::peer::open_pinned(at("dir"), false).error(), PeerCheck::Changed);
  EXPECT_EQ(vorn::peer::open_pinned(at("image"), true).error(), PeerCheck::Changed);
  EXPECT_EQ(vorn::peer::open_pinned(at("filelink"), false).error(), PeerCheck::Changed);
  // The last part is an ordinary file and the link is in the middle of the path, so refusing links
  // only at the end would let this through.
  EXPECT_EQ(vorn::peer::open_pinned(at("dirlink/inside"), false).error(), PeerCheck::Changed);
  EXPECT_EQ(vorn::peer::open_pinned(at("twice"), false).error(), PeerCheck::Changed);
  EXPECT_EQ(vorn::peer::open_pinned(at("missing"), false).error(), PeerCheck::Unavailable);

  auto chain = vorn::peer::open_image_chain(at("dir/inside"));
  ASSERT_TRUE(chain);
  // The root counts as a folder too: /tmp/a has the three parts "/", "tmp" and "a", and the one
  // added is "dir". The file "inside" is not among the folders.
  EXPECT_EQ(chain->folders.size(), static_cast<std::size_t>(std::distance(folder.path().begin(), folder.path().end())) + 1);
  for (const char* bad : {"relative/x", "/", "/a/../b", "/a/./b", "/a//b"}) {
    EXPECT_EQ(vorn::peer::open_image_chain(bad).error(), PeerCheck::Unavailable) << bad;
  }
}
