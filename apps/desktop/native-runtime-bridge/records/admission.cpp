#include "records/admission.hpp"

#include "records/forms.hpp"

namespace vorn::records {

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

bool socket_endpoints_ok(const SocketEndpoints& s) {
  if (!is_loopback_host(s.local.host) || !is_loopback_host(s.remote.host)) return false;
  if (s.local.port == 0 || s.remote.port == 0) return false;
  if (s.local.host != s.remote.host) return false;  // the two loopback texts are the two families
  return s.local.port != s.remote.port;
}

bool admission_framing_ok(const AdmitRequest& request, std::uint64_t body_length) {
  if (request.transfer_encoding.has_value()) return false;
  return request.content_length.has_value() && is_decimal_text_of(*request.content_length, body_length);
}

}  // namespace vorn::records
