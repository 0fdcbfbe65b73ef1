// The device id derivation over the fixture hardware: which stored pins are taken
// unchanged, which ids are computed instead, the daemon pin's rules one failing
// rule at a time, and the per-user id's scope.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "device/device_id.hpp"
#include "device/hardware_fingerprint.hpp"
#include "hardware_fixture.hpp"

namespace vorn::desktop::device {
namespace {

// The fields are joined by a bar. An identifier that was not read leaves its place empty but keeps
// its bar, hence the one at the end and the double bar in the text without a machine id.
constexpr std::string_view kText =
    "linux|0123456789abcdef0123456789abcdef|S3EVNX0K123456|Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz|";
// Two ids of the same hardware, without and with the user scope. The pinned id equals neither, so
// a result shows whether it was computed or taken from the pin.
constexpr std::string_view kMachineId = "6YRFR2Z3PBEX2OWSV74IQXNDDQ";
constexpr std::string_view kUserId = "4IMNAHXMIOWBNKGPVMNQTSP2UM";
constexpr std::string_view kPinnedId = "LKE6AHNCJW2NSN4WHRUYIJAOLI";
// Differs from the fixture's hash on purpose: a kept result must carry the pin's hash, not one
// computed again.
const std::string kPinnedHash(64, 'e');

// The machine id is in upper case and the CPU name starts with a space, while the expected text
// has neither, so the cases also cover the normalising of both.
HardwareIds fixture_hardware() {
  HardwareIds ids;
  ids.machine_guid = "0123456789ABCDEF0123456789ABCDEF";
  ids.disk_serial = "S3EVNX0K123456";
  ids.cpu_name = " Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
  ids.user_scope = "uid:1000";
  return ids;
}

// The default machine id is already in lower case, the form in which it is compared with the
// hardware's.
DevicePin pin(std::uint8_t v, std::optional<std::string> scope,
              std::string machine_id = "0123456789abcdef0123456789abcdef") {
  return {v, std::string(kPinnedId), kPinnedHash, std::move(machine_id), "2024-01-02T03:04:05Z", std::move(scope)};
}

// A kept pin supplies the hash and the id, but the text still comes from the current hardware. The
// last field, false here, says that the id was not computed.
DerivedDeviceId kept(std::string_view text = kText) {
  return {std::string(text), kPinnedHash, std::string(kPinnedId), false};
}
DerivedDeviceId computed(std::string_view id) {
  return {std::string(kText), std::string(kHwHash), std::string(id), true};
}

TEST(DeviceId, takes_a_fitting_pin_and_computes_the_id_otherwise) {
  HardwareIds no_guid = fixture_hardware();
  no_guid.machine_guid.reset();
  HardwareIds no_scope = fixture_hardware();
  no_scope.user_scope.reset();
  HardwareIds bad_scope = fixture_hardware();
  bad_scope.user_scope = "uid:";
  // One hardware identifier is too few to compute an id; the user scope does not count as a
  // second.
  HardwareIds one_id;
  one_id.machine_guid = "0123456789ABCDEF0123456789ABCDEF";
  one_id.user_scope = "uid:1000";
  const std::string no_guid_text = "linux||S3EVNX0K123456|Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz|";

  // An expected value of nullopt means that no id can be derived. A pin is dropped only on a
  // proven difference: scope uid:1001 against uid:1000, or machine id "ffff" against the
  // fixture's. If either side is unknown, the pin stays. Without a usable pin, `fresh` picks the
  // per-user id, or the machine id when the user is unknown.
  const struct {
    const char* name;
    std::optional<DevicePin> pin;
    HardwareIds ids;
    bool fresh;
    std::optional<DerivedDeviceId> expected;
  } cases[] = {
      {"v 2 for this user", pin(2, "uid:1000"), fixture_hardware(), false, kept()},
      {"v 2 for another user", pin(2, "uid:1001"), fixture_hardware(), false, computed(kMachineId)},
      {"v 2 for another user, fresh", pin(2, "uid:1001"), fixture_hardware(), true, computed(kUserId)},
      {"v 1 without scope", pin(1, std::nullopt), fixture_hardware(), true, kept()},
      {"v 2 while the user is unknown", pin(2, "uid:1001"), no_scope, false, kept()},
      {"v 2 while the user scope is invalid", pin(2, "uid:1001"), bad_scope, false, kept()},
      {"pin without machine id", pin(2, "uid:1000", ""), fixture_hardware(), false, kept()},
      {"hardware without machine id", pin(2, "uid:1000"), no_guid, false, kept(no_guid_text)},
      {"another machine", pin(2, "uid:1000", "ffff"), fixture_hardware(), false, computed(kMachineId)},
      {"no pin, fresh", std::nullopt, fixture_hardware(), true, computed(kUserId)},
      {"no pin, fresh, user unknown", std::nullopt, no_scope, true, computed(kMachineId)},
      {"no pin, not fresh", std::nullopt, fixture_hardware(), false, computed(kMachineId)},
      {"one identifier, no pin", std::nullopt, one_id, true, std::nullopt},
      {"one identifier, a pin for this user", pin(2, "uid:1000"), one_id, false, kept("")},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_device_id(c.pin, c.ids, c.fresh), c.expected) << c.name;
}

// Stricter than the derivation above: there an unknown machine id or user keeps a pin, here it
// refuses the daemon's.
TEST(DeviceId, the_daemon_pin_must_be_the_reported_id_of_this_machine_and_user) {
  HardwareIds no_scope = fixture_hardware();
  no_scope.user_scope.reset();
  // Each case breaks one rule and meets the others, so the failure text shows which rule was
  // applied.
  const struct {
    const char* name;
    DevicePin pin;
    HardwareIds ids;
    std::string_view reported;
    std::string failure;
  } cases[] = {
      {"another id", pin(2, "uid:1000"), fixture_hardware(), kMachineId, "the daemon's pin is not the id it reported"},
      {"no machine id", pin(2, "uid:1000", ""), fixture_hardware(), kPinnedId,
       "the daemon's pin and this machine do not share a machine id"},
      {"another machine", pin(2, "uid:1000", "ffff"), fixture_hardware(), kPinnedId,
       "the daemon's pin and this machine do not share a machine id"},
      {"no scope", pin(2, "uid:1000"), no_scope, kPinnedId, "the OS user of this app is unknown"},
      {"another scope", pin(2, "uid:1001"), fixture_hardware(), kPinnedId,
       "the daemon's pin does not fit this machine or OS user"},
  };
  for (const auto& c : cases) {
    const auto fits = daemon_pin_fits(c.pin, c.ids, c.reported);
    ASSERT_FALSE(fits) << c.name;
    EXPECT_EQ(fits.error(), c.failure) << c.name;
  }
  EXPECT_EQ(daemon_pin_fits(pin(2, "uid:1000"), fixture_hardware(), kPinnedId), kept());
  // A version 1 pin names no user, so there is no scope to compare and it fits.
  EXPECT_EQ(daemon_pin_fits(pin(1, std::nullopt), fixture_hardware(), kPinnedId), kept());
}

TEST(DeviceId, names_the_scope_only_of_this_users_own_id) {
  HardwareIds no_scope = fixture_hardware();
  no_scope.user_scope.reset();
  // The scope is named only if the id is the one derived from this hash and this scope. A machine
  // id, an unknown user or uid:1001 therefore gives nothing.
  EXPECT_EQ(device_id_matches_scope(computed(kUserId), fixture_hardware()), "uid:1000");
  EXPECT_EQ(device_id_matches_scope(computed(kMachineId), fixture_hardware()), std::nullopt);
  EXPECT_EQ(device_id_matches_scope(computed(kUserId), no_scope), std::nullopt);
  HardwareIds other = fixture_hardware();
  other.user_scope = "uid:1001";
  EXPECT_EQ(device_id_matches_scope(computed(kUserId), other), std::nullopt);
}

}  // namespace
}  // namespace vorn::desktop::device
