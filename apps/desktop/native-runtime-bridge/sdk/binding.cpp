/*
 * Reads a request's binding from JSON and settles which runtime home it means. Parsing is all or
 * nothing: one bad member rejects the whole binding. Resolution then checks cancellation and
 * deadline, looks up a default home only when the binding names no path, and turns an internal
 * refusal into a client error. The endpoint plays no part in choosing the home; it is compared
 * separately, once the running instance's endpoint is known. No state is kept between calls.
 */
#include "sdk/binding.hpp"

#include "home/runtime_home.hpp"

namespace vorn::sdk {
namespace {

constexpr char separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

// The descriptor a home has: its local/runtime.json.
std::string descriptor_of(std::string_view home, PathStyle style) {
  std::string out(home);
  // A home ending in the separator gets no second one: "/srv/v" and "/srv/v/" both give
  // "/srv/v/local/runtime.json".
  if (!out.empty() && out.back() != separator(style)) out += separator(style);
  out += "local";
  out += separator(style);
  out += "runtime.json";
  return out;
}

// A member of null, or a string that passes the path rule.
bool read_path_member(const json::JsonValue& value, std::optional<std::string>& out, PathStyle style) {
  // Null succeeds and leaves `out` empty, so the caller can tell an absent path from a bad one,
  // which returns false.
  if (value.is_null()) return true;
  const std::string* text = value.as_text();
  if (text == nullptr || !parse_binding_path(*text, style)) return false;
  out = *text;
  return true;
}

bool read_endpoint_member(const json::JsonValue& value, std::optional<records::Endpoint>& out) {
  if (value.is_null()) return true;
  const json::JsonObject* object = value.as_object();
  // Size 2 together with finding both names below rules out any extra member.
  if (object == nullptr || object->size() != 2) return false;
  const json::JsonValue* host = object->find("host");
  const json::JsonValue* port = object->find("port");
  if (host == nullptr || port == nullptr || !host->is_text()) return false;
  if (*host->as_text() != "127.0.0.1" && *host->as_text() != "::1") return false;
  // Only the integer class: 80.0 and 8e1 are floating values.
  const std::uint64_t* number = port->as_unsigned();
  // The range check comes before the cast to 16 bits, which would otherwise wrap: 65536 would
  // become port 0.
  if (number == nullptr || *number == 0 || *number > 65535) return false;
  out = records::Endpoint{*host->as_text(), static_cast<std::uint16_t>(*number)};
  return true;
}

}  // namespace

std::optional<ClientBinding> parse_client_binding(const json::JsonValue& value, PathStyle style) {
  const json::JsonObject* object = value.as_object();
  if (object == nullptr || object->size() != 4) return std::nullopt;
  const json::JsonValue* mode = object->find("mode");
  const json::JsonValue* descriptor = object->find("descriptor_path");
  const json::JsonValue* home = object->find("home");
  const json::JsonValue* endpoint = object->find("endpoint");
  if (mode == nullptr || descriptor == nullptr || home == nullptr || endpoint == nullptr) return std::nullopt;
  if (!mode->is_text() || *mode->as_text() != "v1") return std::nullopt;
  ClientBinding binding;
  if (!read_path_member(*descriptor, binding.descriptor_path, style)) return std::nullopt;
  if (!read_path_member(*home, binding.home, style)) return std::nullopt;
  if (!read_endpoint_member(*endpoint, binding.endpoint)) return std::nullopt;
  // Two paths that disagree are rejected here, so a parsed binding never names two different
  // homes.
  if (binding.descriptor_path && binding.home &&
      !same_path(*binding.descriptor_path, descriptor_of(*binding.home, style), style)) {
    return std::nullopt;
  }
  return binding;
}

Result<std::string, HomeRefusal> binding_home(const ClientBinding& binding,
                                              const std::optional<std::string>& default_home, PathStyle style) {
  if (binding.home) {
    // Checked again because ClientBinding is a plain struct that can be filled without the parser.
    if (binding.descriptor_path &&
        !same_path(*binding.descriptor_path, descriptor_of(*binding.home, style), style)) {
      return fail(HomeRefusal::descriptor_mismatch);
    }
    return *binding.home;
  }
  if (binding.descriptor_path) {
    const PathComponents parts = path_components(*binding.descriptor_path, style);
    const std::size_t count = parts.names.size();
    // The count test must come first, since count - 2 is unsigned and would wrap for fewer than
    // two names. For "/srv/v/local/runtime.json" the names are srv, v, local, runtime.json:
    // names[2] is "local", and the first two names give "/srv/v".
    if (count < 2 || parts.names[count - 2] != "local") return fail(HomeRefusal::not_in_local);
    return join_components(parts, count - 2, style);
  }
  if (default_home) return *default_home;
  return fail(HomeRefusal::no_default_home);
}

Result<void, ClientError> check_request_time(Deadline deadline, const CancelFlag& cancel) {
  if (cancel.load(std::memory_order_acquire)) return fail(client_error(ClientCode::cancelled));
  if (std::chrono::steady_clock::now() >= deadline) {
    // The error map reads the flag again, so a cancellation arriving since the check above is
    // still reported as cancelled, not as a time-out.
    return fail(map_client_error(deadline_failure(), cancel));
  }
  return {};
}

Result<std::string, ClientError> resolution_home(const ClientBinding& binding, Deadline deadline,
                                                 const CancelFlag& cancel) {
  VORN_TRY_VOID(check_request_time(deadline, cancel));
  std::optional<std::string> default_home;
  if (!binding.home && !binding.descriptor_path) {
    // A lookup that yields nothing is not an error yet; default_home stays empty and binding_home
    // refuses with no_default_home.
    if (auto found = home::default_runtime_home()) default_home = std::move(*found);
  }
  auto chosen = binding_home(binding, default_home);
  // The refusal is internal; the client is told to start the runtime.
  if (!chosen) return fail(client_error(ClientCode::not_running));
  return std::move(*chosen);
}

Result<void, ClientError> check_binding_endpoint(const ClientBinding& binding, const records::Endpoint& running) {
  if (!binding.endpoint || *binding.endpoint == running) return {};
  return fail(client_error(ClientCode::conflict));
}

}  // namespace vorn::sdk
