#pragma once

// Which sign-ins a call waited for a person to make.

#include "base/task_local.hpp"

namespace nuvex::provider_types {

namespace detail {
struct SeenSignIn {
  bool waited = false;
  bool made = false;
};
// The watch of this thread, if one is alive.
inline const base::TaskLocal<SeenSignIn*> kSignInWatch;
}  // namespace detail

// While one is alive on a thread, the sign-ins that thread waits for a
// person to make are noted here: a caller that bounds a model call can then
// tell a call that waited for a sign-in from one that waited for a host.
// Watches nest; the innermost one sees the sign-ins.
class SignInWatch {
 public:
  SignInWatch() = default;
  SignInWatch(const SignInWatch&) = delete;
  SignInWatch& operator=(const SignInWatch&) = delete;

  // Whether a sign-in was waited for and not made.
  bool unfinished() const { return seen_.waited && !seen_.made; }

 private:
  detail::SeenSignIn seen_;
  base::TaskLocal<detail::SeenSignIn*>::Scope scope_{detail::kSignInWatch, &seen_};
};

// Called by a sign-in flow as it starts waiting for the person, and with
// `made` once the sign-in succeeded.
inline void note_sign_in(bool made) {
  auto* const* watch = detail::kSignInWatch.get();
  if (!watch) return;
  if (made) (*watch)->made = true;
  else (*watch)->waited = true;
}

}  // namespace nuvex::provider_types
