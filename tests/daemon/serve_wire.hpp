#pragma once

// The daemon test program's wire mode: a served daemon whose every answer is the
// bytes of a file, for the cases of the loopback client's HTTP rules.

#include <cstddef>
#include <string_view>

namespace vornd_test {

// As serve, but each request (read up to its blank line and Content-Length bytes)
// is printed as "request " and its bytes as a JSON string, then answered with the
// bytes `file` holds at that moment, "{{nonce}}" replaced by the request's nonce,
// written `piece` bytes at a time (0: all at once). An empty file is no answer:
// the connection is held until the client closes it.
int serve_wire(std::string_view argument, std::string_view host, std::string_view file, std::size_t piece);

}  // namespace vornd_test
