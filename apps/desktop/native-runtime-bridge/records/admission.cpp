/*
 * Binds the admission records to their JSON members and holds the checks on a connection's two
 * ends and on a request's body framing. The checks are pure functions over records already filled
 * in. The field lists do not call them, so a record that has merely been read has not passed them.
 */
#include "records/admission.hpp"

#include "json/record_fields.hpp"
#include "records/forms.hpp"

namespace vorn::records {

VORN_JSON_FIELDS(SocketEndpoints, "struct SocketEndpoints",
                 json::field<&SocketEndpoints::local>("local"),
                 json::field<&SocketEndpoints::remote>("remote"));

VORN_JSON_FIELDS(PermitRequest, "struct PermitRequest",
                 json::field<&PermitRequest::method>("method"),
                 json::field<&PermitRequest::path>("path"),
                 json::field<&PermitRequest::body_sha256>("body_sha256"),
                 json::field<&PermitRequest::body_length>("body_length"),
                 json::field<&PermitRequest::socket>("socket"));

VORN_JSON_FIELDS(PermitAck, "struct PermitAck",
                 json::field<&PermitAck::permit>("permit"));

// The quoted names are the JSON side and need not match the C++ members: content_length travels as
// "contentLength", while PermitRequest keeps "body_length". Changing a quoted name changes the
// exchanged format.
VORN_JSON_FIELDS(AdmitRequest, "struct AdmitRequest",
                 json::field<&AdmitRequest::socket>("socket"),
                 json::field<&AdmitRequest::permit>("permit"),
                 json::field<&AdmitRequest::method>("method"),
                 json::field<&AdmitRequest::path>("path"),
                 json::field<&AdmitRequest::content_length>("contentLength"),
                 json::field<&AdmitRequest::transfer_encoding>("transferEncoding"));

VORN_JSON_FIELDS(AdmitResult, "struct AdmitResult",
                 json::field<&AdmitResult::handle>("handle"),
                 json::field<&AdmitResult::generation>("generation"),
                 json::field<&AdmitResult::install_id>("installId"),
                 json::field<&AdmitResult::canonical_home>("canonicalHome"),
                 json::field<&AdmitResult::device>("device"));

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

bool socket_endpoints_ok(const SocketEndpoints& s) {
  if (!is_loopback_host(s.local.host) || !is_loopback_host(s.remote.host)) return false;
  if (s.local.port == 0 || s.remote.port == 0) return false;
  if (s.local.host != s.remote.host) return false;  // the two loopback texts are the two families
  return s.local.port != s.remote.port;
}

bool admission_framing_ok(const AdmitRequest& request, std::uint64_t body_length) {
  // Presence alone refuses the request, even when the value is empty.
  if (request.transfer_encoding.has_value()) return false;
  // An absent length fails too, whatever body_length is; the presence test also guards the
  // dereference.
  return request.content_length.has_value() && is_decimal_text_of(*request.content_length, body_length);
}

}  // namespace vorn::records
