#include "base/restore_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace nuvex::base {
namespace {

volatile sig_atomic_t g_previous_ran = 0;
volatile sig_atomic_t g_ours_ran = 0;
volatile sig_atomic_t g_ours_after_previous = 0;
struct sigaction g_previous;

void previous_handler(int) { g_previous_ran = g_previous_ran + 1; }

void our_handler(int sig) {
  reraise_under(sig, g_previous);
  g_ours_after_previous = g_previous_ran;
  g_ours_ran = g_ours_ran + 1;
}

struct sigaction action_of(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return action;
}

TEST(RestoreSignals, TheSignalRunsUnderThePreviousActionAndOursComesBack) {
  for (int sig : kRestoreSignals) EXPECT_EQ(kRestoreSignals[restore_signal_index(sig)], sig);
  EXPECT_EQ(restore_signal_index(SIGUSR1), 0u);

  g_previous = action_of(previous_handler);
  const struct sigaction ours = action_of(our_handler);
  struct sigaction before;
  ASSERT_EQ(::sigaction(SIGUSR1, &ours, &before), 0);
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(g_previous_ran, round);
    EXPECT_EQ(g_ours_ran, round);
    EXPECT_EQ(g_ours_after_previous, round);
  }
  struct sigaction now;
  ASSERT_EQ(::sigaction(SIGUSR1, &before, &now), 0);
  EXPECT_EQ(now.sa_handler, our_handler);
  sigset_t mask;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGUSR1));
}

}  // namespace
}  // namespace nuvex::base
