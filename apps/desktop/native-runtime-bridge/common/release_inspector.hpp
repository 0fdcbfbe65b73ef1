#pragma once

// Test builds only: a look at what a secret buffer's release wipes, beside the
// observer of common/secret.hpp that sees the storage after the wipe. Kept out of
// that widely included header.

#include <cstddef>

namespace vorn {

#ifdef VORN_TEST_HOOKS
// Called with each allocation's contents just before they are wiped, on the thread
// that then calls the release observer for the same allocation: lets a test tell
// which bytes a release wiped.
using ReleaseInspector = void (*)(const unsigned char* data, std::size_t length);
void set_release_inspector(ReleaseInspector inspector) noexcept;
#endif

}  // namespace vorn
