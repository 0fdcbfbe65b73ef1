#pragma once

// Random UUID texts (version 4, lower case): installation ids, admission
// generations, handle texts and the names of record temporaries.

#include <string>

#include "runtime_error/runtime_error.hpp"

namespace vorn::home {

// 36 characters in groups of 8, 4, 4, 4 and 12 from 16 random bytes, with the
// version (4) and the RFC 4122 variant set.
[[nodiscard]] runtime::IoResult<std::string> new_uuid_text();

#ifdef VORN_TEST_HOOKS
// Replaces the generator (nullptr restores it), so a test can make names collide.
using UuidSource = std::string (*)();
void set_uuid_source(UuidSource source);
#endif

}  // namespace vorn::home
