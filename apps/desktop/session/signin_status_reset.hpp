#pragma once

// What the session status publisher asks of the sign-in state, which lies above
// this module: to drop a signed-in status left behind once no session is held. The
// sign-in state implements it and is registered under this type too.

namespace vorn::fw {
class AppHandle;
}

namespace vorn::desktop::session {

class SigninStatusReset {
 public:
  virtual ~SigninStatusReset() = default;
  // Makes a finished signed-in status idle when no session is held and no attempt
  // runs, and reports it; changes nothing otherwise.
  virtual void reset_after_sign_out(const fw::AppHandle& app) = 0;
};

}  // namespace vorn::desktop::session
