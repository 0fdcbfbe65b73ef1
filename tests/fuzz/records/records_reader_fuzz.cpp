// Fuzzes the runtime record readers. The first byte picks a record kind ('a' is the
// first, see kKinds) and the rest is that kind's text. A record that reads must read
// again, to the same record, from what its writer produces; the validity checks and
// the instance generation probe run on every record that reads and must agree with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/admission.hpp"
#include "records/descriptor.hpp"
#include "records/device.hpp"
#include "records/engine.hpp"
#include "records/handshake.hpp"
#include "records/host_args.hpp"
#include "records/instance.hpp"
#include "records/legacy_pid.hpp"
#include "records/manifest.hpp"

namespace fuzz {

namespace records = vorn::records;

[[noreturn]] void fault() { __builtin_trap(); }

// Reads `text` as T; when it reads, the written form must read back to the same record
// and write again to the same text. Returns the record read, if any.
template <class T>
auto round_trip(std::string_view text) {
  auto record = T::from_json(text);
  if (record) {
    const std::string written = record->to_json();
    auto again = T::from_json(written);
    if (!again || !(*again == *record) || again->to_json() != written) fault();
  }
  return record;
}

bool object_form(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\n\r");
  return at != std::string_view::npos && text[at] == '{';
}

void descriptor(std::string_view text) {
  const auto d = round_trip<records::RuntimeDescriptor>(text);
  const auto checked = records::read_runtime_descriptor(text);
  if (checked && (!d || !(*checked == *d))) fault();
  if (!d) return;
  if (checked.has_value() != records::check_descriptor_ids(*d).has_value()) fault();
  if (auto written = records::write_runtime_descriptor(*d)) {
    auto again = records::read_runtime_descriptor(*written);
    if (!again || !(*again == *d)) fault();
  }
}

void instance(std::string_view text) {
  const auto i = round_trip<records::RuntimeInstance>(text);
  (void)records::read_runtime_instance_fields(text, "9f1c2d3e-0000-4000-8000-00000000abcd");
  // The probe reads the object form only; where the full reader takes such a text, the
  // probe must answer the same generation, or refuse a schema other than the instance's.
  if (!i || !object_form(text)) return;
  const auto probed = records::read_runtime_instance_fields(text, i->generation);
  if (i->schema == records::kInstanceSchema) {
    if (!probed || !*probed) fault();
    const auto other = records::read_runtime_instance_fields(text, i->generation + "0");
    if (!other || *other) fault();
  } else if (probed) {
    fault();
  }
}

void manifest(std::string_view text) {
  const auto m = round_trip<records::RuntimeManifest>(text);
  if (!m) return;
  (void)records::check_runtime_manifest(*m);
  auto canonical = records::RuntimeManifest::from_json(records::canonical_manifest_text(*m));
  if (!canonical || !(*canonical == *m)) fault();
}

void handshake(std::string_view text) {
  if (const auto h = round_trip<records::Handshake>(text)) (void)records::handshake_capabilities_ok(h->capabilities);
}

void device(std::string_view text) {
  if (const auto d = round_trip<records::Device>(text)) (void)records::check_device_form(*d);
}

void hello_ack(std::string_view text) {
  if (const auto a = round_trip<records::HelloAck>(text)) (void)records::check_device_form(a->device);
}

void permit(std::string_view text) {
  if (const auto p = round_trip<records::PermitRequest>(text)) (void)records::socket_endpoints_ok(p->socket);
}

void admit(std::string_view text) {
  if (const auto a = round_trip<records::AdmitRequest>(text)) {
    for (std::uint64_t length : {0ull, 16ull, 18446744073709551615ull}) (void)records::admission_framing_ok(*a, length);
  }
}

void setup(std::string_view text) {
  if (const auto s = records::read_host_argument<records::Setup>(text)) (void)records::check_setup_expectations(*s);
  (void)round_trip<records::Setup>(text);
}

void autostart(std::string_view text) {
  if (const auto a = round_trip<records::AutostartInput>(text)) (void)records::check_autostart_input(*a);
}

template <class T>
void plain(std::string_view text) {
  (void)round_trip<T>(text);
}

void engine_sums(std::string_view text) { (void)records::parse_engine_sums(text); }

constexpr void (*kKinds[])(std::string_view) = {
    descriptor,                               // a: runtime.json
    instance,                                 // b: runtime-instance.json
    plain<records::LegacyPid>,                // c: vornd.pid
    manifest,                                 // d: runtime-manifest.json
    handshake,                                // e: handshake answer
    device,                                   // f: device record
    permit,                                   // g: permit request
    plain<records::PermitAck>,                // h: permit answer
    plain<records::BrowsersReply>,            // i: browsers reply
    admit,                                    // j: admission request
    plain<records::AdmitResult>,              // k: admission result
    plain<records::Hello>,                    // l: gui peer hello
    hello_ack,                                // m: gui peer answer
    plain<records::Inventory>,                // n: engine inventory
    engine_sums,                              // o: engine sums file
    setup,                                    // p: host argument setup
    autostart,                                // q: host argument autostart
    plain<records::PreparedRuntime>,          // r: prepared runtime
};
constexpr std::size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<std::uint8_t>(data[0] - 'a') % fuzz::kKindCount;
  fuzz::kKinds[kind](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
