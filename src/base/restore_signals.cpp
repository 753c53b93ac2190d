#include "base/restore_signals.hpp"

#include <pthread.h>

#include <cstdlib>

namespace nuvex::base {

void reraise_under(int sig, const struct sigaction& previous) {
  struct sigaction ours;
  ::sigaction(sig, &previous, &ours);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // The signal is blocked while its handler runs; the raise must get through.
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::sigaction(sig, &ours, nullptr);
}

void die_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace nuvex::base
