// The hardware identifiers over a fixture tree of the system files, the process's
// cached reading, the normalisation and the canonical text, and the device ids
// derived from them.

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "device/hardware_fingerprint.hpp"
#include "device/hardware_ids.hpp"
#include "temp_folder.hpp"

namespace vorn::desktop::device {
namespace {

namespace fs = std::filesystem;

// Lays out a small system tree in a temporary folder and follows its files to raw identifiers,
// from those to one canonical text, and from the text to a hash and the device ids. Fixture tests
// change the tree between readings, so they take a new cache for each reading unless the cache
// itself is under test. The other tests read the real machine or fill in identifiers by hand to
// pin the normalising and encoding rules.
constexpr std::string_view kCpu = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";

// A root with /etc/machine-id, a root partition whose disk has a serial, and
// /proc/cpuinfo, laid out as sysfs and procfs show them.
class HardwareTree : public ::testing::Test {
 protected:
  // The values are untidy on purpose: an upper-case machine id, a serial with blanks around it and
  // a second processor with another model name. They show what is trimmed, what keeps its case and
  // that the first model name is taken.
  void SetUp() override {
    write("etc/machine-id", "0123456789ABCDEF0123456789ABCDEF\n");
    write("sys/devices/virtual/block/vda/serial", "  S3EVNX0K123456 \n");
    // In sysfs a partition has this file and a whole disk does not. The serial lies one folder up,
    // in vda, so the reader has to step from vda1 to its parent.
    write("sys/devices/virtual/block/vda/vda1/partition", "1\n");
    fs::create_directories(at("sys/dev/block"));
    // The link is relative to sys/dev/block, so "../../" leads back to sys. Its name must match
    // the device number 254:1 that sources() passes.
    fs::create_directory_symlink("../../devices/virtual/block/vda/vda1", at("sys/dev/block/254:1"));
    write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: " + std::string(kCpu) +
                              "\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: another\n");
  }
  [[nodiscard]] fs::path at(const std::string& name) const { return root_.path() / name; }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(at(name).parent_path());
    write_text(at(name), text);
  }
  [[nodiscard]] HardwareSources sources() const { return {root_.path(), 1000, makedev(254, 1)}; }
  // A cache that already holds a good reading would hide later changes to the tree, so each call
  // starts with an empty one.
  [[nodiscard]] HardwareIds read_fresh() const {
    HardwareCache cache{kHardwareLock};
    return read_hardware_ids(cache, sources());
  }

  TempFolder root_;
};

TEST_F(HardwareTree, reads_the_identifiers_and_their_device_ids) {
  const HardwareIds ids = read_fresh();
  // The raw reading keeps the upper case; lower-casing happens when the canonical text is made.
  EXPECT_EQ(ids.machine_guid, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(ids.disk_serial, "S3EVNX0K123456");
  EXPECT_EQ(ids.board_serial, std::nullopt);
  EXPECT_EQ(ids.user_scope, "uid:1000");
  EXPECT_EQ(hardware_os_text(ids.os), "linux");

  const auto fingerprint = hardware_fingerprint(ids);
  ASSERT_TRUE(fingerprint);
  // The order is system, machine id, disk serial, CPU name, board serial. The text ends in a bar
  // because the board serial is absent and its place stays empty.
  EXPECT_EQ(fingerprint->text,
            "linux|0123456789abcdef0123456789abcdef|S3EVNX0K123456|Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz|");
  EXPECT_EQ(fingerprint->hw_hash, "4635dc6f45246fe97fdaef40ad884bf92bba1dc3db92794e162afa7219c6912f");
  EXPECT_EQ(fingerprint->machine_device_id, "6YRFR2Z3PBEX2OWSV74IQXNDDQ");
  EXPECT_EQ(machine_device_id_from_hw_hash(fingerprint->hw_hash), "6YRFR2Z3PBEX2OWSV74IQXNDDQ");
  EXPECT_EQ(user_device_id(fingerprint->hw_hash, "uid:1000"), "4IMNAHXMIOWBNKGPVMNQTSP2UM");

  // Machine id and CPU name are still two identifiers, so there is a text. The missing serial
  // leaves two bars side by side, and the different text gives a different device id.
  fs::remove(at("sys/devices/virtual/block/vda/serial"));
  const auto without_serial = hardware_fingerprint(read_fresh());
  ASSERT_TRUE(without_serial);
  EXPECT_EQ(without_serial->text, "linux|0123456789abcdef0123456789abcdef||Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz|");
  EXPECT_EQ(without_serial->machine_device_id, "LMTP6SDU7532PJEEEMXH6ZOGKQ");
}

// The disk's own folder when the root is not on a partition, then each serial source
// in turn; vital product data after its 4-byte header.
TEST_F(HardwareTree, takes_the_first_disk_serial_that_reads) {
  fs::remove(at("sys/dev/block/254:1"));
  fs::create_directory_symlink("../../devices/virtual/block/vda", at("sys/dev/block/254:1"));
  EXPECT_EQ(read_fresh().disk_serial, "S3EVNX0K123456");

  // A serial of blanks counts as none, so the reader goes on to the next source.
  write("sys/devices/virtual/block/vda/serial", " \n");
  // The header holds zero bytes, so its length is given explicitly. Its last byte, 0x0c, is 12:
  // two blanks and the ten characters of the serial, without the newline.
  write("sys/devices/virtual/block/vda/device/vpd_pg80", std::string("\0\x80\0\x0c", 4) + "  VPD-SERIAL\n");
  EXPECT_EQ(read_fresh().disk_serial, "VPD-SERIAL");
  // vpd_pg80 is still there, so this result shows that device/serial is tried before it.
  write("sys/devices/virtual/block/vda/device/serial", "DEVICE-SERIAL\n");
  EXPECT_EQ(read_fresh().disk_serial, "DEVICE-SERIAL");

  // A root device sysfs does not list (an overlay, a mapped root) has none.
  HardwareCache cache{kHardwareLock};
  EXPECT_EQ(read_hardware_ids(cache, {root_.path(), 1000, makedev(0, 31)}).disk_serial, std::nullopt);
}

TEST_F(HardwareTree, caches_only_a_reading_with_a_canonical_text) {
  // Without the disk link and cpuinfo only the machine id is left, one identifier too few for a
  // canonical text.
  fs::remove(at("sys/dev/block/254:1"));
  fs::remove(at("proc/cpuinfo"));
  HardwareCache cache{kHardwareLock};
  const HardwareIds poor = read_hardware_ids(cache, sources());
  EXPECT_EQ(poor.machine_guid, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(canonical_hardware_text(poor), std::nullopt);
  EXPECT_EQ(hardware_fingerprint(poor), std::nullopt);
  // A poor reading is returned but not kept; if it were, the better reading below could never
  // replace it.
  EXPECT_FALSE(cache.lock_or_die()->has_value());

  write("proc/cpuinfo", "model name\t: " + std::string(kCpu) + "\n");
  const HardwareIds good = read_hardware_ids(cache, sources());
  // The raw name is what follows the colon, its leading blank included.
  EXPECT_EQ(good.cpu_name, " " + std::string(kCpu));
  EXPECT_EQ(*cache.lock_or_die(), good);

  fs::remove(at("etc/machine-id"));
  fs::remove(at("proc/cpuinfo"));
  // With the files gone and the uid changed to 0, the answer is still the first good reading,
  // "uid:1000" included. A filled cache is returned without regard to the sources passed.
  EXPECT_EQ(read_hardware_ids(cache, {root_.path(), 0, makedev(254, 1)}), good);
}

// This machine's own files, read as the program reads them.
TEST(HardwareIds, reads_this_machine_and_user) {
  HardwareCache cache{kHardwareLock};
  const HardwareIds ids = read_hardware_ids(cache, HardwareSources::system());
  EXPECT_EQ(ids.user_scope, "uid:" + std::to_string(::geteuid()));
  const std::string machine_id = read_text("/etc/machine-id");
  // A machine without this file has nothing to compare, so the check is left out there.
  if (!machine_id.empty()) {
    EXPECT_EQ(ids.machine_guid, machine_id.substr(0, machine_id.find('\n')));
  }
  EXPECT_EQ(ids.board_serial, std::nullopt);
}

TEST(HardwareIds, normalises_values_and_drops_placeholders) {
  // Placeholders match in either case, after runs of blanks are joined, and with or without the
  // last dot. The no-break space and the em space count as blanks too. A lone "0" is dropped, but
  // "00000000-0" is kept.
  const struct {
    std::optional<std::string> value;
    std::string normalised;
  } cases[] = {
      {"To  Be Filled By O.E.M.", ""},
      {"to be filled by o.e.m", ""},
      {" Ab  C\u00a0d ", "Ab C d"},
      {"\u2003ABC\t\n", "ABC"},
      {"N/A", ""},
      {"0", ""},
      {"None", ""},
      {"  ", ""},
      {"SYSTEM SERIAL NUMBER", ""},
      {"Default string", ""},
      {"00000000-0", "00000000-0"},
      {"ABC", "ABC"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hardware_id(c.value), c.normalised) << c.value.value_or("none");

  HardwareIds ids;
  ids.machine_guid = " AB12 ";
  EXPECT_EQ(pin_machine_id(ids), "ab12");
  ids.machine_guid = "\u00c9T\u00c9";  // lower-cased beyond ASCII
  EXPECT_EQ(pin_machine_id(ids), "\u00e9t\u00e9");
  // An absent machine id gives an empty text, not a failure.
  ids.machine_guid.reset();
  EXPECT_EQ(pin_machine_id(ids), "");
}

TEST(HardwareIds, needs_two_identifiers_for_a_canonical_text) {
  HardwareIds ids;
  ids.machine_guid = "GUID";
  // The user scope does not count towards the two: it is set here together with the machine id,
  // and there is still no text.
  ids.user_scope = "uid:1000";
  ids.disk_serial = "to be filled by o.e.m.";  // counts as absent
  EXPECT_EQ(canonical_hardware_text(ids), std::nullopt);
  ids.board_serial = "  Board  7 ";
  EXPECT_EQ(canonical_hardware_text(ids), "linux|guid|||Board 7");
  ids.os = HardwareOs::Windows;
  EXPECT_EQ(canonical_hardware_text(ids), "windows|guid|||Board 7");
  EXPECT_EQ(hardware_os_text(HardwareOs::Macos), "macos");
}

TEST(HardwareFingerprint, encodes_ids_in_base32_and_takes_only_lower_case_hashes) {
  std::array<unsigned char, 16> bytes{};
  EXPECT_EQ(base32_encode_16(bytes), "AAAAAAAAAAAAAAAAAAAAAAAAAA");
  bytes.fill(0xFF);
  // 16 bytes are 128 bits, which is 25 groups of five and 3 bits over. The last character pads
  // those with two zero bits: 111 becomes 11100, or 28, which is '4' in the base32 alphabet.
  EXPECT_EQ(base32_encode_16(bytes), "77777777777777777777777774");
  // RFC 4648's "foobar" vector, carried on to 16 bytes.
  const std::string text = "foobarfoobarfoob";
  EXPECT_EQ(base32_encode_16(std::span<const unsigned char, 16>(reinterpret_cast<const unsigned char*>(text.data()), 16)),
            "MZXW6YTBOJTG633CMFZGM33PMI");

  const std::string hash = "4635dc6f45246fe97fdaef40ad884bf92bba1dc3db92794e162afa7219c6912f";
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An upper-case hash is refused, not folded, so one hash has one accepted spelling.
  EXPECT_EQ(machine_device_id_from_hw_hash(upper), std::nullopt);
  EXPECT_EQ(machine_device_id_from_hw_hash(hash.substr(1)), std::nullopt);
  EXPECT_EQ(machine_device_id_from_hw_hash(hash + "0"), std::nullopt);
  EXPECT_EQ(machine_device_id_from_hw_hash("g" + hash.substr(1)), std::nullopt);

  std::array<unsigned char, 32> digest{};
  // Different first and last bytes show the byte order, and 0x0F shows that a leading zero digit
  // is kept.
  digest[0] = 0xAB;
  digest[31] = 0x0F;
  EXPECT_EQ(hex_encode_32(digest), "ab" + std::string(60, '0') + "0f");
}

}  // namespace
}  // namespace vorn::desktop::device
