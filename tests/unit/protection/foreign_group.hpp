#pragma once

#include <sys/types.h>

// A group no test account belongs to: given to a file, it makes the file foreign.
inline constexpr gid_t kForeignGroup = 12345;
