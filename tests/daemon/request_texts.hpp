#pragma once

// What the daemon test program reads out of request bodies.

#include <string>

#include "json/reader.hpp"

namespace vornd_test {

// The "nonce" member of a handshake body; empty when there is none.
inline std::string nonce_of(const std::string& body) {
  const auto value = vorn::json::parse_json_value(body);
  const auto* nonce = value ? value->find("nonce") : nullptr;
  return nonce && nonce->as_text() ? *nonce->as_text() : std::string();
}

}  // namespace vornd_test
