// Every record type: what a writer produces, its reader gives back unchanged; in the
// declared-order text, in the name-ordered value, and in that value's text.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "json/writer.hpp"
#include "records/admission.hpp"
#include "records/descriptor.hpp"
#include "records/device.hpp"
#include "records/engine.hpp"
#include "records/handshake.hpp"
#include "records/host_args.hpp"
#include "records/instance.hpp"
#include "records/legacy_pid.hpp"
#include "records/manifest.hpp"

namespace vorn::records {
namespace {

const std::string kOdd = "q\"b\\s/t\tn\nc\x01z\xc3\xa9\xf0\x9f\x98\x80";  // escapes and UTF-8

const Device kDevice{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "s", "k", std::string(64, 'a'), "linux", kOdd};
// 65535 is the largest port a 16-bit field can hold.
const Endpoint kEndpoint{"::1", 65535};
// The second text is 2^64, one more than an unsigned 64-bit integer holds, so it comes back
// unchanged only if it stays text all the way and is never parsed as a number.
const ProcessStart kLinux{ProcessStart::Linux{"b0", "18446744073709551616"}};
const ProcessStart kWindows{ProcessStart::Windows{"133000000000000000"}};
// The size is 2^32, which a 32-bit field would cut to 0. The mode 511 is octal 0777, since JSON
// has only decimal numbers.
const FileRef kFile{"lib/x.node", 4294967296, std::string(64, 'c'), 511};
// The counterpart to kFile: size zero and no mode, to show that neither is mistaken for a missing
// member.
const FileRef kFileNoMode{"vorn.exe", 0, "c", std::nullopt};

// Takes one record along three routes: its own text, its JSON value, and the text of that value.
// Each ASSERT guards the dereference after it and leaves only this helper, so the caller goes on
// to its next record; `what` tells which one failed.
template <class T>
void expect_round_trips(const T& record, const char* what) {
  const auto text = record.to_json();
  const auto from_text = T::from_json(text);
  ASSERT_TRUE(from_text) << what << ": " << from_text.error().text() << " in " << text;
  EXPECT_TRUE(*from_text == record) << what << ": " << text;
  const auto value = record.to_json_value();
  const auto from_value = T::from_value(value);
  ASSERT_TRUE(from_value) << what << ": " << from_value.error().message;
  EXPECT_TRUE(*from_value == record) << what;
  // The value's members are sorted by name while to_json writes them as declared, so this step
  // proves that the reader does not depend on member order.
  const auto sorted = json::to_compact_text(value);
  const auto from_sorted = T::from_json(sorted);
  ASSERT_TRUE(from_sorted) << what << ": " << from_sorted.error().text() << " in " << sorted;
  EXPECT_TRUE(*from_sorted == record) << what << ": " << sorted;
}

// Values sit at the edges of their types or are plain filler such as "i" and "g", because only the
// lossless trip counts here, not whether a record makes sense.
TEST(RoundTrip, writer_then_reader_gives_the_same_record) {
  expect_round_trips(RuntimeDescriptor{"vorn-runtime/v1", "i", kOdd, "linux-x64", "/m/runtime-manifest.json",
                                       "d", "/h", "p", "a", Lifecycle::persistent},
                     "descriptor");
  expect_round_trips(kEndpoint, "endpoint");
  expect_round_trips(kLinux, "linux start");
  expect_round_trips(kWindows, "windows start");
  // The process id 4294967295 is 2^32 - 1, the top of an unsigned 32-bit field; a signed one would
  // turn it into -1.
  expect_round_trips(RuntimeInstance{"vorn-runtime-instance/v1", "i", "g", 4294967295u, kOdd, kLinux, kEndpoint, "d"},
                     "instance");
  // Here the process id and the port are both 0 and the schema is just "s": the reader hands them
  // back without judging them.
  expect_round_trips(RuntimeInstance{"s", "i", "g", 0, "t", kWindows, {"127.0.0.1", 0}, "d"}, "windows instance");
  expect_round_trips(PreparedRuntime{"i", kOdd, "g"}, "prepared");
  expect_round_trips(LegacyPid{1, 2, "h", "v", "t", std::nullopt}, "pid without start");
  expect_round_trips(LegacyPid{1, 2, "h", "v", "t", kWindows}, "pid with start");
  expect_round_trips(kFile, "file");
  expect_round_trips(kFileNoMode, "file without mode");
  expect_round_trips(Source{std::string(40, 'a'), kOdd}, "source");
  expect_round_trips(RuntimeManifest{"vorn-runtime-manifest/v1", "1.2.3", RuntimeTarget::windows_x64,
                                     {"g", "s"}, "p", "a", kFileNoMode, kFile, {kFile, kFileNoMode}, "vorn-launch/v1"},
                     "manifest");
  // A default-built manifest has empty texts and an empty resource list, and they must come back
  // as such instead of being reported as missing.
  expect_round_trips(RuntimeManifest{}, "empty manifest");
  // The `records::` prefix is needed: a test body is a member of a class derived from
  // testing::Test, where plain `Setup` finds a GoogleTest member that catches misspelt `SetUp`.
  expect_round_trips(records::Setup{kOdd, Lifecycle::manual, true, "2.0", std::nullopt}, "setup");
  expect_round_trips(records::Setup{"/h", Lifecycle::desktop, false, std::nullopt, std::nullopt}, "bare setup");
  expect_round_trips(Prepare{kOdd}, "prepare");
  expect_round_trips(Ready{kEndpoint}, "ready");
  expect_round_trips(BodyProof{"h", std::string(64, 'f')}, "body proof");
  expect_round_trips(AutostartInput{"/h", "systemd-user", "disable"}, "autostart");
  expect_round_trips(Handshake{"vorn-runtime/v1", "n", "i", "g", "v", "t", 7, kOdd, "d", "a", "e",
                               {"auth.loopback", kOdd}, Lifecycle::manual},
                     "handshake");
  expect_round_trips(Handshake{}, "empty handshake");
  expect_round_trips(kDevice, "device");
  expect_round_trips(Hello{"vorn-gui-peer/v1", "/usr/bin/vorn_desktop", kOdd, "sums", "sig\n"}, "hello");
  expect_round_trips(HelloAck{"vorn-gui-peer/v1", "i", "g", "/h", kDevice}, "hello ack");
  expect_round_trips(SocketEndpoints{{"127.0.0.1", 1}, {"127.0.0.1", 2}}, "socket");
  // 18446744073709551615 is 2^64 - 1; passing through a double would round it to 2^64.
  expect_round_trips(PermitRequest{"POST", "/v1/x", std::string(64, 'a'), 18446744073709551615ull,
                                   {{"::1", 1}, {"::1", 2}}},
                     "permit request");
  expect_round_trips(PermitAck{"0123abcd-ef01-4abc-8def-0123456789ab"}, "permit ack");
  // The two admit requests fill opposite optionals, one the fifth member and one the sixth, so a
  // reader that swapped them would fail.
  expect_round_trips(AdmitRequest{"s", "p", "POST", "/v1/x", "16", std::nullopt}, "admit request");
  expect_round_trips(AdmitRequest{"s", "p", "GET", kOdd, std::nullopt, "chunked"}, "admit request 2");
  expect_round_trips(AdmitResult{"p", "g", "i", "/h", kDevice}, "admit result");
  expect_round_trips(ArchiveRef{"a.tar", 9, "x"}, "archive");
  expect_round_trips(EngineFile{"chrome", 1, "x", 420}, "engine file");
  expect_round_trips(EngineFile{"chrome", 1, "x", std::nullopt}, "engine file without mode");
  // The file list mixes an entry with mode 493, octal 0755, and one with none, so the optional is
  // also tried inside an array.
  expect_round_trips(Inventory{"vorn-engine-installed-files/v1", 1, "v", "c", "t", "r", {"a", 1, "x"}, "chrome",
                               {"locales", kOdd}, {{"chrome", 1, "x", 493}, {"lib", 2, "y", std::nullopt}}},
                     "inventory");
  expect_round_trips(BrowserWire{"v", "c", "t", "/p", "/p/e", kOdd, 18446744073709551615ull, true}, "browser");
  expect_round_trips(BrowsersReply{{BrowserWire{"v", "c", "t", "/p", "/p/e", "i", 0, false},
                                    BrowserWire{"w", "d", "t", "/q", "/q/e", "j", 1, true}}},
                     "browsers");
  // An empty list must read back as an empty list, not as an absent member.
  expect_round_trips(BrowsersReply{}, "no browsers");
}

}  // namespace
}  // namespace vorn::records
