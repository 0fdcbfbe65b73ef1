// The device pin: the user scope rule, the reader's validity rules, the exact text
// of the writer, identity.bin over real files and the classification of failures;
// and the one time form of the identity records.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/device_pin.hpp"
#include "device/utc_time.hpp"
#include "file_facts.hpp"
#include "identity_fixture.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;
using Kind = PinRead::Kind;

// 64 lower case hex digits, the form the reader demands; a case below turns the last digit into
// "F" to see it refused.
const std::string kPinHwHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Filled by position, so the order of DevicePin's members matters here. The empty machine_id is a
// valid value, not a missing one.
DevicePin base_pin() { return {2, "LKE6AHNCJW2NSN4WHRUYIJAOLI", kPinHwHash, "", "2024-01-02T03:04:05Z", "uid:1000"}; }

// A pin's members as raw JSON values, in order; a key may repeat.
using Members = std::vector<std::pair<std::string, std::string>>;

// Mirrors base_pin() member by member; the two must change together, as the reader's cases expect
// one from the other. Strings carry their own quotes, while v is a bare number.
Members base_members() {
  return {{"v", "2"},
          {"device_id", "\"LKE6AHNCJW2NSN4WHRUYIJAOLI\""},
          {"hw_hash", "\"" + kPinHwHash + "\""},
          {"machine_id", "\"\""},
          {"pinned_at", "\"2024-01-02T03:04:05Z\""},
          {"scope", "\"uid:1000\""}};
}

// Removes every entry with the key and appends the new value at the end, so a replaced member also
// changes its place. With nullopt the member is just gone. The list is taken by value, so the
// caller's stays as it was.
Members with(Members members, const std::string& key, std::optional<std::string> value) {
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  if (value) members.emplace_back(key, *value);
  return members;
}

// Appends without removing, which is how a key comes to appear twice.
Members plus(Members members, const std::string& key, const std::string& value) {
  members.emplace_back(key, value);
  return members;
}

std::string json_of(const Members& members) {
  std::string out = "{";
  // Once out holds more than the opening brace, a comma goes first. Keys and values are inserted
  // unescaped, so a case can plant any raw JSON.
  for (const auto& [key, value] : members) out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":") + value;
  return out + "}";
}

TEST(DevicePin, checks_the_user_scope) {
  // A uid needs at least one ASCII digit and nothing else: the ten digits of 4294967295 pass,
  // eleven fail. A sid starts with a capital "S-1-" and needs a further number after the
  // authority, so S-1-5-18 passes and S-1-5 does not; empty or non-numeric parts are refused.
  const struct {
    std::string_view scope;
    bool valid;
  } cases[] = {
      {"uid:1000", true},
      {"uid:0", true},
      {"uid:4294967295", true},
      {"uid:12345678901", false},
      {"uid:", false},
      {"uid:12a", false},
      {"uid:-1", false},
      {"uid:\xd9\xa1", false},  // an Arabic-Indic digit is no ASCII digit
      {"sid:S-1-5-21-7-42-500", true},
      {"sid:S-1-5-18", true},
      {"sid:S-1-5", false},
      {"sid:S-2-5-21", false},
      {"sid:S-1-5-21-", false},
      {"sid:S-1-x-21", false},
      {"sid:S-1--21", false},
      {"sid:S-1-", false},
      {"sid:s-1-5-21", false},
      {"abc", false},
      {"gid:1000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_os_user_scope(c.scope), c.valid) << c.scope;
}

TEST(DevicePin, reads_only_valid_pins) {
  // The version decides about the scope: 1 goes without it, 2 requires it. This is the expected
  // pin for the version 1 cases, where a null scope and a missing one mean the same.
  DevicePin machine_wide = base_pin();
  machine_wide.v = 1;
  machine_wide.scope.reset();
  // Most refusals change a single member of the valid base, so the refusal can be put down to that
  // member. In the reordered case v and device_id move to the end, behind scope, and the pin must
  // still come out equal.
  const struct {
    std::string_view change;
    std::string json;
    std::optional<DevicePin> pin;  // none: not a device pin
  } cases[] = {
      {"the base", json_of(base_members()), base_pin()},
      {"keys in another order", json_of(with(with(base_members(), "v", "2"), "device_id",
                                             "\"LKE6AHNCJW2NSN4WHRUYIJAOLI\"")),
       base_pin()},
      {"no scope with v 2", json_of(with(base_members(), "scope", std::nullopt)), std::nullopt},
      {"scope with v 1", json_of(with(base_members(), "v", "1")), std::nullopt},
      {"v 3 with scope", json_of(with(base_members(), "v", "3")), std::nullopt},
      {"device_id lower case", json_of(with(base_members(), "device_id", "\"lke6ahncjw2nsn4whruyijaoli\"")),
       std::nullopt},
      {"device_id of 25", json_of(with(base_members(), "device_id", "\"LKE6AHNCJW2NSN4WHRUYIJAOL\"")),
       std::nullopt},
      {"hw_hash upper case", json_of(with(base_members(), "hw_hash", "\"" + kPinHwHash.substr(0, 63) + "F\"")),
       std::nullopt},
      {"two device_id keys", json_of(plus(base_members(), "device_id", "\"LKE6AHNCJW2NSN4WHRUYIJAOLI\"")),
       std::nullopt},
      {"scope uid:", json_of(with(base_members(), "scope", "\"uid:\"")), std::nullopt},
      {"no pinned_at", json_of(with(base_members(), "pinned_at", std::nullopt)), std::nullopt},
      {"v 256", json_of(with(base_members(), "v", "256")), std::nullopt},
      {"trailing text", json_of(base_members()) + " x", std::nullopt},
      {"an extra comment", json_of(plus(base_members(), "comment", "{\"a\":[true]}")), base_pin()},
      {"trailing white space", json_of(base_members()) + "\n ", base_pin()},
      {"v 1 with scope null", json_of(with(with(base_members(), "v", "1"), "scope", "null")), machine_wide},
      {"v 1 without scope", json_of(with(with(base_members(), "v", "1"), "scope", std::nullopt)), machine_wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_EQ(read_device_pin(c.json), c.pin) << c.json;
  }
  // machine_id is free text, unlike device_id and hw_hash. The JSON below holds the quotes
  // escaped, and the pin must hold them plain.
  DevicePin any_machine = base_pin();
  any_machine.machine_id = "any text, even \"quoted\"";
  EXPECT_EQ(read_device_pin(json_of(with(base_members(), "machine_id", "\"any text, even \\\"quoted\\\"\""))),
            any_machine);
}

TEST(DevicePin, writes_its_exact_text) {
  const auto text = write_device_pin(base_pin());
  ASSERT_TRUE(text) << text.error();
  // Fixes the indent, the member order and the missing newline at the end; reading the text back
  // would not notice a change in any of these.
  EXPECT_EQ(*text,
            "{\n  \"v\": 2,\n  \"device_id\": \"LKE6AHNCJW2NSN4WHRUYIJAOLI\",\n  \"hw_hash\": \"" + kPinHwHash +
                "\",\n  \"machine_id\": \"\",\n  \"pinned_at\": \"2024-01-02T03:04:05Z\",\n"
                "  \"scope\": \"uid:1000\"\n}");
  EXPECT_EQ(read_device_pin(*text), base_pin());

  // Without a scope the writer leaves the member out instead of writing null, and pinned_at then
  // ends the object without a comma.
  DevicePin machine_wide = base_pin();
  machine_wide.v = 1;
  machine_wide.scope.reset();
  const auto without = write_device_pin(machine_wide);
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->find("scope"), std::string::npos) << *without;
  EXPECT_TRUE(without->ends_with("\"pinned_at\": \"2024-01-02T03:04:05Z\"\n}")) << *without;
  EXPECT_EQ(read_device_pin(*without), machine_wide);

  // Quotes, a backslash and a newline all need escaping in JSON. The first check looks at the
  // escaped form, the second at the way back.
  DevicePin quoted = base_pin();
  quoted.machine_id = "a \"b\" \\ c\n";
  const auto escaped = write_device_pin(quoted);
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_NE(escaped->find("\"machine_id\": \"a \\\"b\\\" \\\\ c\\n\""), std::string::npos) << *escaped;
  EXPECT_EQ(read_device_pin(*escaped), quoted);

  DevicePin broken = base_pin();
  // The byte 0xff never occurs in valid UTF-8, so the pin has no JSON form and the writer must
  // report a failure.
  broken.machine_id = "\xff";
  EXPECT_FALSE(write_device_pin(broken));
}

using test::IdentityFiles;

// The steps build on one another at the same path: nothing, a folder, damaged files, then a real
// pin.
TEST_F(IdentityFiles, reads_and_writes_identity_bin) {
  const fs::path file = folder() / "identity.bin";
  EXPECT_EQ(read_app_device_pin(folder(), protector()).kind, Kind::absent);

  // A folder with the file's name exists but cannot be read as a file, which must not be mistaken
  // for an absent pin: absent would suggest that none was ever written.
  fs::create_directories(file);
  const PinRead folder_read = read_app_device_pin(folder(), protector());
  EXPECT_EQ(folder_read.kind, Kind::unreadable);
  EXPECT_TRUE(folder_read.message.starts_with("cannot read ")) << folder_read.message;
  // Clears the path, since the streams below could not open a file where a folder stands.
  fs::remove(file);

  // Damaged files are reported and left exactly as they are.
  const struct {
    // The explicit lengths keep the zero byte, at which a plain literal would end: 8 bytes of
    // magic, the scheme byte and "{}" make 11. The three rows fail at different depths: a cut
    // magic, an object without members, and a version 2 pin without its scope.
    std::string bytes;
    std::string_view message;
  } damaged[] = {
      {"VORNSEC", "not an Vorn secret store file"},
      {std::string("VORNSEC1\0{}", 11), "not a device pin"},
      {std::string("VORNSEC1\0", 9) + json_of(with(base_members(), "scope", std::nullopt)), "not a device pin"},
  };
  for (const auto& d : damaged) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << d.bytes;
    const PinRead read = read_app_device_pin(folder(), protector());
    EXPECT_EQ(read.kind, Kind::damaged) << d.message;
    EXPECT_EQ(read.message, d.message);
    EXPECT_FALSE(read.pin);
    // Reading must not repair, replace or delete the file.
    EXPECT_EQ(read_text(file), d.bytes);
  }
  // The same payload as in the second row, this time through the store's own writer, gives the
  // same answer.
  ASSERT_TRUE(write_secret_store_file(store(), "identity.bin", bytes_of("{}"), protector()));
  EXPECT_EQ(read_app_device_pin(folder(), protector()).message, "not a device pin");

  ASSERT_TRUE(write_app_device_pin(store(), base_pin(), protector()));
  const PinRead read = read_app_device_pin(folder(), protector());
  EXPECT_EQ(read.kind, Kind::pin);
  EXPECT_EQ(read.pin, base_pin());
  // Readable and writable by the owner alone.
  EXPECT_EQ(mode_of(file), 0600u);
  // Index 8 is the scheme byte, right after the eight characters of "VORNSEC1".
  EXPECT_EQ(read_text(file)[8], '\x01');  // written protected
}

// The graver kind wins whichever side reports it: refused before unreadable, unreadable before
// everything else. Any other pair here, even two absent or two readable pins, falls through to
// damaged.
TEST(DevicePin, classifies_pin_failures) {
  const struct {
    Kind app;
    Kind daemon;
    PinFailure failure;
  } cases[] = {
      {Kind::unreadable, Kind::refused, PinFailure::refused},
      {Kind::refused, Kind::absent, PinFailure::refused},
      {Kind::damaged, Kind::unreadable, PinFailure::unreadable},
      {Kind::unreadable, Kind::damaged, PinFailure::unreadable},
      {Kind::absent, Kind::absent, PinFailure::damaged},
      {Kind::pin, Kind::pin, PinFailure::damaged},
      {Kind::damaged, Kind::damaged, PinFailure::damaged},
  };
  for (const auto& c : cases) {
    // The messages "a" and "b" are fillers; the expected result depends on the two kinds alone.
    EXPECT_EQ(classify_pin_failure({c.app, std::nullopt, "a"}, {c.daemon, std::nullopt, "b"}), c.failure)
        << static_cast<int>(c.app) << " " << static_cast<int>(c.daemon);
  }
}

// Covers the epoch, a leap day in a year divisible by 400, and the last second of the year 9999.
// One second later the year would need five digits, so the plain number is written instead.
TEST(UtcTime, writes_whole_utc_seconds) {
  const struct {
    std::uint64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'704'164'645, "2024-01-02T03:04:05Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "253402300800"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_seconds_text(c.seconds), c.text);

  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Fractions are cut off, not rounded: 1999 ms is second 1.
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(milliseconds(1'999))), 1u);
  // Times before the epoch become 0, both half a second and a whole day before it, so no negative
  // count reaches the unsigned seconds.
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(milliseconds(-500))), 0u);
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(milliseconds(-86'400'000))), 0u);
}

}  // namespace
}  // namespace vorn::desktop::device
