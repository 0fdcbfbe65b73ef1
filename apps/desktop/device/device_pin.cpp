/*
 * Reads, checks and writes the device pin record and ranks the causes of failed reads. A store
 * read passes through pin_of, which parses the text with read_device_pin, and only a record that
 * also satisfies valid_pin comes out as a pin. Writing goes through write_device_pin, whose text
 * is handed to the secret store as bytes. The scope is the one optional member, and its presence
 * is tied to the version.
 */
#include "device/device_pin.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/secret.hpp"
#include "device/identity_json.hpp"
#include "json/pull_reader.hpp"
#include "json/text.hpp"
#include "records/forms.hpp"

namespace vorn::desktop::device {
namespace {

using Kind = PinRead::Kind;

constexpr std::array<std::string_view, 6> kPinKeys = {"v",          "device_id", "hw_hash",
                                                      "machine_id", "pinned_at", "scope"};
// Bit 5 is the place of "scope" in kPinKeys; the two must change together.
constexpr std::uint32_t kOptionalScope = 1u << 5;

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_pin(const DevicePin& pin) {
  // Version and scope must agree: 2 needs a well-formed scope, 1 must have none, and other
  // versions fail.
  const bool scoped = pin.scope ? pin.v == 2 && valid_os_user_scope(*pin.scope) : pin.v == 1;
  return scoped && records::is_device_id_text(pin.device_id) && records::is_lower_hex(pin.hw_hash, 64);
}

PinRead pin_of(SecretRead read) {
  if (!read) {
    // Unreadable stays apart; other store errors count as damaged, as does a text that was read
    // but is no valid pin.
    const Kind kind = read.error().kind == SecretReadError::Kind::unreadable ? Kind::unreadable : Kind::damaged;
    return {kind, std::nullopt, std::move(read.error().message)};
  }
  if (!*read) return {};
  auto pin = read_device_pin((*read)->view());
  if (!pin) return {Kind::damaged, std::nullopt, "not a device pin"};
  return {Kind::pin, std::move(pin), {}};
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

bool valid_os_user_scope(std::string_view text) {
  if (text.size() <= 3) return false;
  // Four characters of prefix and 1 to 10 digits give 5 to 14; the largest 32-bit uid, 4294967295,
  // has 10. The value itself is not compared with that limit.
  if (text.starts_with("uid:")) return text.size() >= 5 && text.size() <= 14 && all_digits(text.substr(4));
  if (!text.starts_with("sid:S-1-")) return false;
  // The identifier authority, then one or more sub-authorities.
  std::string_view rest = text.substr(8);
  std::size_t parts = 0;
  while (true) {
    const std::size_t dash = rest.find('-');
    // An empty piece fails here, so a trailing or doubled dash is refused. "sid:S-1-5-18" gives
    // the pieces 5 and 18 and passes; "sid:S-1-5" gives just one and fails.
    if (!all_digits(rest.substr(0, dash))) return false;
    ++parts;
    if (dash == std::string_view::npos) return parts >= 2;
    rest.remove_prefix(dash + 1);
  }
}

std::optional<DevicePin> read_device_pin(std::string_view json) {
  json::PullReader r(json);
  DevicePin pin;
  const bool ok = detail::read_members(r, "struct DevicePin", kPinKeys, kOptionalScope, [&](std::size_t i) {
    switch (i) {
      case 0: return r.read_u8(pin.v);
      case 1: return detail::read_text(r, pin.device_id);
      case 2: return detail::read_text(r, pin.hw_hash);
      case 3: return detail::read_text(r, pin.machine_id);
      case 4: return detail::read_text(r, pin.pinned_at);
      // A null leaves the scope unset, like a missing key. A false from null() may also mean that
      // the reader has failed, so failed() is asked before a text is read.
      default: return r.null() || (!r.failed() && detail::read_text(r, pin.scope.emplace()));
    }
  });
  if (!ok || !r.end() || !valid_pin(pin)) return std::nullopt;
  return pin;
}

Result<std::string, std::string> write_device_pin(const DevicePin& pin) {
  const std::string_view texts[] = {pin.device_id, pin.hw_hash, pin.machine_id, pin.pinned_at,
                                    pin.scope ? std::string_view(*pin.scope) : std::string_view()};
  // An absent scope takes part as empty text, which is valid UTF-8 and so cannot fail the check.
  if (!std::ranges::all_of(texts, json::is_valid_utf8)) {
    return std::unexpected(std::string("device pin text is not UTF-8"));
  }
  SecretText out;
  detail::PrettyWriter writer(out);
  writer.open();
  writer.number("v", pin.v);
  writer.text("device_id", pin.device_id);
  writer.text("hw_hash", pin.hw_hash);
  writer.text("machine_id", pin.machine_id);
  writer.text("pinned_at", pin.pinned_at);
  if (pin.scope) writer.text("scope", *pin.scope);
  writer.close();
  return std::string(out.view());
}

PinRead read_app_device_pin(const std::filesystem::path& folder, const platform::UserDataProtector& protector) {
  return pin_of(read_secret_store_file(folder, kDevicePinFileName, false, protector));
}

PinRead read_app_device_pin(const std::filesystem::path& folder) {
  return pin_of(read_secret_store_file(folder, kDevicePinFileName, false));
}

Result<void, std::string> write_app_device_pin(const SecretStore& store, const DevicePin& pin,
                                               const platform::UserDataProtector& protector) {
  const std::string text = VORN_TRY(write_device_pin(pin));
  return write_secret_store_file(store, kDevicePinFileName, bytes_of(text), protector);
}

Result<void, std::string> write_app_device_pin(const SecretStore& store, const DevicePin& pin) {
  const std::string text = VORN_TRY(write_device_pin(pin));
  return write_secret_store_file(store, kDevicePinFileName, bytes_of(text));
}

PinFailure classify_pin_failure(const PinRead& app, const PinRead& daemon) {
  const auto either = [&](Kind kind) { return app.kind == kind || daemon.kind == kind; };
  // The order ranks the causes: a refused file on either side outweighs an unreadable one on the
  // other. Damaged is what remains and is not tested for, so the answer has meaning only after a
  // read has failed.
  if (either(Kind::refused)) return PinFailure::refused;
  if (either(Kind::unreadable)) return PinFailure::unreadable;
  return PinFailure::damaged;
}

}  // namespace vorn::desktop::device
