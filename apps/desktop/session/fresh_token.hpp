#pragma once

// What a caller of the account service on behalf of the signed-in user is given:
// a usable access token, and whether the session may be used at all.

#include "common/secret.hpp"

namespace vorn::desktop::session {

// The access token to send, whether a refresh ran in this call and, when it did,
// whether that refresh asked for the session's workspace to be re-bound.
struct FreshToken {
  SecretText token;
  bool refreshed = false;
  bool rebind = false;
};

// A session that may be used: a native one (its install fence matches) or not
// (signed out, or a password session), and whether a native grant rotation is
// stored and must be finished by the next refresh.
struct Usable {
  bool native = false;
  bool rotation_pending = false;

  friend bool operator==(const Usable&, const Usable&) = default;
};

}  // namespace vorn::desktop::session
