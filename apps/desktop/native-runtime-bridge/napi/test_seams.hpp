#pragma once

// Faults and observations a test build of the module can be asked for through its
// environment; without VORN_TEST_HOOKS none of it exists and nothing fails.
//
//   VORN_TEST_FAIL_PROPERTY_SET=N   the Nth property set of the registration fails
//   VORN_TEST_RELEASE_LOG=FILE      every secret buffer released appends a line
//                                   "<length> <sha256> <capacity> zeroed" to FILE:
//                                   the bytes it held, then whether its whole
//                                   capacity was zeros after the wipe ("dirty" if not)

namespace vorn::napi {

#ifdef VORN_TEST_HOOKS
void install_test_seams();
[[nodiscard]] bool property_set_fails();
#else
inline void install_test_seams() {}
[[nodiscard]] inline bool property_set_fails() { return false; }
#endif

}  // namespace vorn::napi
