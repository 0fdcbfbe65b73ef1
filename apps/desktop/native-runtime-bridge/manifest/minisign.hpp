#pragma once

// Verification of minisign signatures: the signature files that come with the runtime
// payload's manifest, the desktop release sums and the engine file lists.
//
// A signature file is UTF-8 text of exactly four lines, each ended by one line feed
// and none holding a carriage return:
//   untrusted comment: <any text>
//   <base64: "ED", the 8-byte key id, the 64-byte Ed25519 signature of BLAKE2b-512(message)>
//   trusted comment: <text>
//   <base64: the 64-byte Ed25519 signature of the signature bytes followed by the text>
// Only the prehashed algorithm ("ED") is accepted; the legacy one ("Ed", which signs
// the message itself) is refused. Base64 is the padded standard alphabet, and a text
// is accepted only as the one encoding of its bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::manifest {

// Why a signature was refused. Callers that must not tell the reasons apart map every
// one of them to their own single refusal.
enum class SignatureFailure : std::uint8_t {
  layout,            // not the four-line form above
  encoding,          // a line or the key does not decode to its minisign bytes
  legacy_algorithm,  // signed with "Ed" instead of "ED"
  key_mismatch,      // made with another key than the one given
  signature,         // the signature does not verify over the message
  global_signature,  // the trusted comment is not the one that was signed
};

// Verifies `signature_file` (the bytes of a .minisig file) over `message` with the
// minisign public key `public_key` (its 56-character base64 text). Gives the trusted
// comment, which only now may be relied upon; comparing it with the expected text is
// the caller's part.
[[nodiscard]] Result<std::string, SignatureFailure> verify_minisign(std::string_view signature_file,
                                                                    std::string_view message,
                                                                    std::string_view public_key);

}  // namespace vorn::manifest
