/*
 * Checks that a record on disk is replaced whole or not at all. Each write puts its bytes in a
 * temporary file beside the record and renames it into place, so the tests look at three things
 * after a call: the record's text, its mode and the names left in the folder. Failures are brought
 * about with an injected fault, a fixed source of names, a widened mode or a killed writer
 * process. The fault and the name source are shared by the whole process and have to be reset
 * between tests.
 */
#include "home/record_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "home/uuid.hpp"
#include "home_probe_runner.hpp"
#include "records/forms.hpp"
#include "runtime_error/diagnostics.hpp"
#include "runtime_home.hpp"

namespace vorn::home {
namespace {

namespace fs = std::filesystem;
using protection::RecordKind;
using runtime::ErrorKind;

std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

mode_t written_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class RecordWrites : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a fault or name source set by one test cannot
  // reach the next.
  void TearDown() override {
    set_record_write_fault(RecordWriteFault::None);
    set_uuid_source(nullptr);
  }
  // The folder is moved out of the result to the caller, which keeps it for as long as it writes
  // or reads records through it.
  HeldFolder local() {
    auto folder = protection::open_protected(home.text(), "local", false);
    EXPECT_TRUE(folder) << runtime::format_diagnostics(folder.error());
    return std::move(*folder);
  }
  std::string record() const { return read_text(home.local() / "runtime.json"); }

  RuntimeHome home;
};

TEST_F(RecordWrites, replaces_the_record_whole_with_a_private_file) {
  const HeldFolder folder = local();
  ASSERT_TRUE(write_record_file(folder, RecordKind::Runtime, "first"));
  // 16384 bytes is the largest record accepted; the next test shows that 16385 is refused.
  ASSERT_TRUE(write_record_file(folder, RecordKind::Runtime, std::string(16384, 'n')));
  EXPECT_EQ(record(), std::string(16384, 'n'));
  EXPECT_EQ(written_mode(home.local() / "runtime.json"), 0600u);
  EXPECT_EQ(listing(home.local()), std::set<std::string>{"runtime.json"});
}

TEST_F(RecordWrites, refuses_bytes_beyond_the_limit_before_touching_the_folder) {
  const HeldFolder folder = local();
  ASSERT_TRUE(write_record_file(folder, RecordKind::Runtime, "old"));
  const auto before = listing(home.local());
  const auto written = write_record_file(folder, RecordKind::Runtime, std::string(16385, 'x'));
  EXPECT_TRUE(runtime::is_generic_refusal(written.error()));
  EXPECT_EQ(listing(home.local()), before);
  EXPECT_EQ(record(), "old");
}

TEST_F(RecordWrites, leaves_a_record_made_readable_by_others_and_no_temporary) {
  const HeldFolder folder = local();
  ASSERT_TRUE(write_record_file(folder, RecordKind::Runtime, "old"));
  ::chmod((home.local() / "runtime.json").c_str(), 0644);
  // The mode of the record already there is checked before it is replaced: 0644 lets others read
  // it, so the write fails and the old text stays.
  const auto written = write_record_file(folder, RecordKind::Runtime, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(runtime::format_diagnostics(written.error()), "class=runtime.unknown reason=foreign_ace kind=PermissionDenied");
  EXPECT_EQ(record(), "old");
  EXPECT_EQ(listing(home.local()), std::set<std::string>{"runtime.json"});
}

// Sixteen different names, one per call.
unsigned g_next_name = 0;
// The buffer holds the 36 characters of a UUID text and the closing zero. The counter goes up with
// each call, so it also tells how many names were asked for: after names ending in 0 to f it
// stands at 16.
std::string counted_name() {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", g_next_name++);
  return text;
}

TEST_F(RecordWrites, gives_up_after_sixteen_temporary_names_taken) {
  const HeldFolder folder = local();
  ASSERT_TRUE(write_record_file(folder, RecordKind::Runtime, "old"));
  // The loop has no step of its own, because counted_name advances the counter. It leaves sixteen
  // empty files with the very names the writer will be offered.
  for (g_next_name = 0; g_next_name < 16;) write_file(home.local() / (".runtime.json." + counted_name() + ".tmp"), "");
  const auto before = listing(home.local());
  // Starting from 0 again makes the writer draw the same sixteen names, each of them taken.
  g_next_name = 0;
  set_uuid_source(counted_name);
  const auto written = write_record_file(folder, RecordKind::Runtime, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(*written.error().message(), "could not allocate a unique runtime record temporary");
  // Exactly sixteen names were drawn, so the writer neither stopped early nor tried a seventeenth.
  EXPECT_EQ(g_next_name, 16u);
  EXPECT_EQ(listing(home.local()), before);
  EXPECT_EQ(record(), "old");
}

TEST_F(RecordWrites, a_write_failing_at_any_step_leaves_the_old_record_and_no_temporary) {
  const HeldFolder folder = local();
  ASSERT_TRUE(write_record_file(folder, RecordKind::Runtime, "old"));
  // All four rounds share one folder, so a temporary left behind by one fault would also break the
  // listing check of the next round.
  for (const auto fault : {RecordWriteFault::Write, RecordWriteFault::Flush, RecordWriteFault::Identity,
                           RecordWriteFault::Rename}) {
    SCOPED_TRACE(static_cast<int>(fault));
    set_record_write_fault(fault);
    const auto written = write_record_file(folder, RecordKind::Runtime, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(runtime::format_diagnostics(written.error()), "class=runtime.unknown os=5 kind=Uncategorized");
    EXPECT_EQ(record(), "old");
    EXPECT_EQ(listing(home.local()), std::set<std::string>{"runtime.json"});
  }
}

TEST_F(RecordWrites, the_token_round_trips_and_an_open_token_is_not_replaced) {
  // The closing newline belongs to the token and has to come back with it.
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
  ASSERT_TRUE(write_token_record(home.text(), token));
  EXPECT_EQ(protection::read_token_record(home.text()).value().view(), token);
  EXPECT_EQ(written_mode(home.path() / "vornd.token"), 0600u);
  EXPECT_TRUE(runtime::is_generic_refusal(write_token_record(home.text(), std::string(16385, 'x')).error()));

  ::chmod((home.path() / "vornd.token").c_str(), 0644);
  // The file was opened up to 0644 just before, so the write is refused and the earlier token
  // stays in place.
  EXPECT_TRUE(runtime::is_generic_refusal(write_token_record(home.text(), "other\n").error()));
  EXPECT_EQ(read_text(home.path() / "vornd.token"), token);
}

TEST_F(RecordWrites, removes_the_instance_record_of_its_own_generation_only) {
  const HeldFolder folder = local();
  const fs::path file = home.local() / "runtime-instance.json";
  // With no record there the answer is false and not an error.
  EXPECT_EQ(remove_record_file(folder, "g1").value(), false);
  ASSERT_TRUE(write_record_file(folder, RecordKind::RuntimeInstance,
                                R"({"schema":"vorn-runtime-instance/v1","generation":"g1"})"));
  // The stored generation is g1, so a call for g2 reports false and leaves the file alone.
  EXPECT_EQ(remove_record_file(folder, "g2").value(), false);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(remove_record_file(folder, "g1").value(), true);
  EXPECT_FALSE(fs::exists(file));
}

TEST(UuidText, ten_thousand_texts_are_distinct_version_4_texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string text = new_uuid_text().value();
    ASSERT_TRUE(records::is_uuid_v4_text(text)) << text;
    seen.insert(text);
  }
  // A set keeps one copy of equal texts, so a single duplicate would bring the size down to 9999.
  EXPECT_EQ(seen.size(), 10000u);
}

bool is_temporary_name(const std::string& name) {
  const std::string prefix = ".runtime.json.";
  // The length is compared first: 14 for the prefix, 36 for the UUID and 4 for ".tmp" make 54.
  // That keeps substr within the name, and a longer or shorter middle part cannot pass.
  return name.size() == prefix.size() + 36 + 4 && name.starts_with(prefix) && name.ends_with(".tmp") &&
         records::is_uuid_v4_text(std::string_view(name).substr(prefix.size(), 36));
}

// A writer killed at any point leaves the old record or the new one whole.
TEST_F(RecordWrites, a_writer_killed_at_random_points_never_leaves_a_torn_record) {
  const HeldFolder folder = local();
  // The two texts differ in letter and in length, so a record cut short or mixed from both equals
  // neither.
  const std::set<std::string> whole = {std::string(3000, 'a'), std::string(9000, 'b')};
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto writer = start_home_probe("write-loop", home.path());
    ASSERT_TRUE(writer->started());
    ASSERT_TRUE(writer->wait_for("writing"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause_us(random));
    // Spins instead of sleeping, so that the kill lands close to the drawn moment; a sleep may
    // overrun a pause of a few microseconds.
    while (std::chrono::steady_clock::now() < until) {
    }
    // SIGKILL cannot be caught, so the writer gets no chance to clean up and may leave its
    // temporary behind.
    writer->signal(SIGKILL);
    ASSERT_TRUE(writer->wait_exit());
    const auto read = protection::read_record_file(folder, RecordKind::Runtime);
    ASSERT_TRUE(read && *read) << runtime::format_diagnostics(read.error());
    ASSERT_TRUE(whole.contains(std::string((*read)->view())));
    for (const auto& name : listing(home.local())) {
      // Temporaries from earlier rounds pile up here, since the test never clears the folder. They
      // are accepted as long as each has a well-formed temporary name.
      ASSERT_TRUE(name == "runtime.json" || is_temporary_name(name)) << name;
    }
  }
}

}  // namespace
}  // namespace vorn::home
