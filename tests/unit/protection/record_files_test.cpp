/*
 * Checks how record files are read from a temporary runtime home: the size limit of each kind, the
 * refusal of anything but a private file, and access that changes during a read. The RecordReads
 * tests open the home, or a folder in it, through open_protected and read from that, while the
 * RecordBounds tests work on bytes and text in memory. To change access in the middle of a read, a
 * test sets an observer and clears it straight after the call; left in place, it would also act on
 * later reads.
 */
#include "protection/record_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "foreign_group.hpp"
#include "runtime_error/diagnostics.hpp"
#include "runtime_home.hpp"

namespace vorn::protection {
namespace {

namespace fs = std::filesystem;
using runtime::ErrorKind;

// The kind and message of a failure, for tables.
std::string read_failure(const IoError& error) {
  // An error may come without a message; its display text then takes the place, so a mismatch
  // still prints something readable.
  const std::string* message = error.message();
  return std::string(platform::error_kind_name(error.kind())) + ": " + (message ? *message : runtime::display_text(error));
}

class RecordReads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files a foreign group";
  }
  // Without a leaf it holds the home itself, otherwise the named folder in it. Each call opens
  // anew, so what a test has just changed on disk is what the read meets.
  HeldFolder held(std::optional<std::string_view> leaf) {
    auto folder = open_protected(home.text(), leaf, false);
    EXPECT_TRUE(folder) << runtime::format_diagnostics(folder.error());
    return std::move(*folder);
  }
  RuntimeHome home;
};

TEST_F(RecordReads, reads_within_each_kinds_limit) {
  struct Case {
    RecordKind kind;
    std::optional<std::size_t> size;  // none: no file
    const char* failure;              // nullptr: read back whole
  };
  // Sizes sit on both sides of each limit: 16384 and 16385, then 1048576 and 1048577. The text of
  // the refusal is the same for both kinds.
  const Case cases[] = {
      {RecordKind::Runtime, 16384, nullptr},
      {RecordKind::Runtime, 16385, "InvalidData: runtime record exceeds 16 KiB"},
      {RecordKind::AuthPending, 1048576, nullptr},
      {RecordKind::AuthPending, 1048577, "InvalidData: runtime record exceeds 16 KiB"},
      {RecordKind::Runtime, 0, "InvalidData: runtime record is empty"},
      {RecordKind::Runtime, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const RecordKindInfo& info = record_kind_info(c.kind);
    SCOPED_TRACE(std::string(info.file_name) + " " + (c.size ? std::to_string(*c.size) : "absent"));
    // The folder is optional and dereferenced here, so the table may only list kinds that are kept
    // in a folder of the home.
    const fs::path file = home.path() / std::string(*info.folder) / std::string(info.file_name);
    // Clears away the file of the previous case; otherwise the absent case would find one.
    fs::remove(file);
    const std::string bytes(c.size.value_or(0), 'r');
    if (c.size) write_file(file, bytes);
    const auto read = read_record_file(held(info.folder), c.kind);
    if (c.failure) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read_failure(read.error()), c.failure);
    } else if (!c.size) {
      // A missing file is a success without a value, not an error.
      ASSERT_TRUE(read);
      EXPECT_FALSE(*read);
    } else {
      ASSERT_TRUE(read && *read) << read_failure(read.error());
      EXPECT_EQ((*read)->view(), bytes);
      // For a limit of 16384 the buffer holds 16385 bytes: the one byte more is what shows that a
      // file is too long.
      EXPECT_EQ((*read)->capacity(), info.limit + 1);
    }
  }
}

TEST(RecordBounds, size_limit_and_record_length_refuse_with_their_own_messages) {
  constexpr std::size_t kKiB16 = 16384;
  constexpr std::size_t kMiB = 1048576;
  // The journal and the session may be 1 MiB long; every other record 16 KiB.
  const std::pair<RecordKind, std::size_t> bounds[] = {
      {RecordKind::Runtime, kKiB16},    {RecordKind::RuntimeInstance, kKiB16}, {RecordKind::AuthPending, kMiB},
      {RecordKind::Session, kMiB},      {RecordKind::DeviceKeys, kKiB16},      {RecordKind::Token, kKiB16},
      {RecordKind::Pid, kKiB16},
  };
  for (const auto& [kind, bound] : bounds) {
    // Both ends of the accepted range from 1 to the bound, each with its neighbour outside.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, bound, bound + 1}) {
      SCOPED_TRACE(std::string(record_kind_info(kind).file_name) + " " + std::to_string(size));
      const auto bounded = record_size_limit(kind, SecretBytes(std::string(size, 'b')));
      if (size >= 1 && size <= bound) {
        ASSERT_TRUE(bounded);
        EXPECT_EQ(bounded->size(), size);
      } else {
        ASSERT_FALSE(bounded);
        // Empty and too long share one message. The kind is InvalidInput, whereas a file of the
        // wrong size is InvalidData when it is read.
        EXPECT_EQ(read_failure(bounded.error()), "InvalidInput: protected record bounds");
      }
    }
  }
  // This check takes no record kind and holds every input to 16 KiB.
  for (const std::size_t size : {0, 16385}) {
    EXPECT_EQ(read_failure(check_record_length(SecretBytes(std::string(size, 'b'))).error()),
              "InvalidInput: runtime record must contain at most 16 KiB");
  }
  EXPECT_EQ(check_record_length(SecretBytes(std::string(16384, 'b')))->size(), 16384u);
}

TEST(RecordBounds, the_generation_probe_fails_as_invalid_data) {
  // Has no braces, so each text below can add, repeat or leave out fields around it.
  const std::string schema = R"("schema":"vorn-runtime-instance/v1")";
  // True when the generation equals the one asked for; the extra pid field does not matter. A
  // different generation gives false and no error, and the space after the closing brace is
  // accepted.
  EXPECT_EQ(read_runtime_instance_fields("{" + schema + R"(,"generation":"g1","pid":4})", "g1").value(), true);
  EXPECT_EQ(read_runtime_instance_fields("{" + schema + R"(,"generation":"g1"} )", "g2").value(), false);
  const auto other = read_runtime_instance_fields(R"({"schema":"vorn-x/v1","generation":"g1"})", "g1");
  EXPECT_EQ(read_failure(other.error()), "InvalidData: unexpected runtime-instance schema");
  // In turn: no generation, the same generation twice even with equal values, an array in place of
  // an object, and text after the closing brace.
  for (const std::string& text : {"{" + schema + "}", "{" + schema + R"(,"generation":"a","generation":"a"})",
                                 std::string("[]"), "{" + schema + R"(,"generation":"g1"} x)"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_runtime_instance_fields(text, "g1").error().kind(), ErrorKind::InvalidData);
  }
}

TEST_F(RecordReads, refuses_records_that_are_not_private_files_without_reading_them) {
  const fs::path file = home.local() / "runtime.json";
  const fs::path outside = home.temp() / "target.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a symlink",
       [&] {
         // The target is an ordinary file outside the record's folder that could be read, so
         // following the link would make the read succeed and the test fail.
         write_file(outside, "outside");
         fs::create_symlink(outside, file);
       }},
      {"a second hard link",
       [&] {
         write_file(file, "linked");
         fs::create_hard_link(file, home.local() / "other.json");
       }},
      {"a folder", [&] { ::mkdir(file.c_str(), 0700); }},
      {"0640 with a foreign group",
       [&] {
         // Reading is all the group may do here, and that already disqualifies the file.
         write_file(file, "grouped", 0640);
         EXPECT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case leaves a folder at this path, hence remove_all. On a symlink it removes the link
    // and not the file behind it, which the last check of the test relies on.
    fs::remove_all(file);
    fs::remove(home.local() / "other.json");
    c.make();
    const auto read = read_record_file(held("local"), RecordKind::Runtime);
    ASSERT_FALSE(read);
    EXPECT_TRUE(runtime::is_generic_refusal(read.error())) << runtime::format_diagnostics(read.error());
  }
  EXPECT_EQ(read_text(outside), "outside");
}

// A grant added while the record is read (the descriptor may be a path handle).
void open_to_group(int fd) { ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0640); }

TEST_F(RecordReads, reads_the_token_only_while_it_stays_owner_only) {
  const fs::path token = home.path() / "vornd.token";
  // Three characters are replaced by three, so the token keeps its 64 hex digits, and the newline
  // makes 65 bytes. The read returns them all, newline included.
  const std::string text = std::string(64, 'a').replace(10, 3, "0f9") + "\n";
  write_file(token, text);
  EXPECT_EQ(read_token_record(home.text()).value().view(), text);

  // An empty token gets the message of check_record_length, not the "runtime record is empty" that
  // read_record_file gives.
  write_file(token, "");
  EXPECT_EQ(read_failure(read_token_record(home.text()).error()),
            "InvalidInput: runtime record must contain at most 16 KiB");

  write_file(token, text, 0640);
  EXPECT_EQ(::chown(token.c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
  EXPECT_TRUE(runtime::is_generic_refusal(read_token_record(home.text()).error()));

  // A new file starts without the foreign group and the 0640 left by the step before.
  fs::remove(token);
  write_file(token, text);
  EXPECT_EQ(::chown(token.c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
  // The group is already foreign, but the file's mode does not let it in when the read begins; the
  // observer's chmod to 0640 is what does. It goes through /proc/self/fd because fchmod fails on a
  // path-only descriptor.
  set_record_read_observer(open_to_group);
  const auto changed = read_token_record(home.text());
  set_record_read_observer(nullptr);
  EXPECT_TRUE(runtime::is_generic_refusal(changed.error()));

  fs::remove(token);
  // A missing token is an error, while read_record_file reports a missing record as a success
  // without a value.
  EXPECT_EQ(read_token_record(home.text()).error().kind(), ErrorKind::NotFound);
}

TEST_F(RecordReads, reads_the_pid_record_only_while_it_stays_private) {
  const fs::path pid = home.path() / "vornd.pid";
  write_file(pid, "4242\n");
  EXPECT_EQ(read_pid_record(held(std::nullopt)).value().view(), "4242\n");

  set_record_read_observer(open_to_group);
  // Done before the read, so that the observer's chmod alone turns the private file into one that
  // others can read.
  EXPECT_EQ(::chown(pid.c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
  const auto changed = read_pid_record(held(std::nullopt));
  set_record_read_observer(nullptr);
  EXPECT_TRUE(runtime::is_generic_refusal(changed.error()));

  // No observer is set now: 0644 is too open from the start.
  write_file(pid, "4242\n", 0644);
  EXPECT_TRUE(runtime::is_generic_refusal(read_pid_record(held(std::nullopt)).error()));
}

}  // namespace
}  // namespace vorn::protection
