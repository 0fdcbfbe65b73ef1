#pragma once

// The inspection of candidate runtime homes before set-up chooses one.

#include <string>

#include "protection/paths.hpp"
#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

using runtime::IoResult;

inline constexpr std::size_t kSecurityDescriptorLimit = 131072;

// What decides who may reach the object, as one byte string compared byte for
// byte: owner uid, group gid and mode & 07777 (little-endian, 4 bytes each), then
// each ACL xattr (access, default) as a 4-byte length (0xffffffff when absent)
// and its bytes; the generic refusal when that exceeds 131072 bytes.
[[nodiscard]] IoResult<std::string> read_security_descriptor(const protection::ObjectHandle& handle);

}  // namespace vorn::home
