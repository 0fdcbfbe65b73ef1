#pragma once

// Test builds only: a call between the permitted request's answer and the link
// check after it, where a test changes the daemon under the link.

#ifdef VORN_TEST_HOOKS
namespace vorn::client {

using FinalCheckHook = void (*)();
// Null: none.
void set_before_final_link_check(FinalCheckHook hook);

}  // namespace vorn::client
#endif
