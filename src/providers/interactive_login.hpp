#pragma once

// Whether the running call belongs to a turn that a person watches in the
// terminal. Only there may a model call open the browser to sign in: a
// headless run, an ACP client, the gateway or a scheduled turn has nobody to
// finish the login and would only wait out its time-out. Explicit sign-ins
// (`nuvex configure`, the ACP sign-in method) do not ask.

#include "base/task_local.hpp"

namespace nuvex::providers {

inline const base::TaskLocal<bool> INTERACTIVE_LOGIN;

// True inside a scope of INTERACTIVE_LOGIN set to true.
inline bool interactive_login_allowed() {
  const bool* allowed = INTERACTIVE_LOGIN.get();
  return allowed && *allowed;
}

}  // namespace nuvex::providers
