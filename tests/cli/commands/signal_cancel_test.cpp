// SIGINT and SIGTERM while a command's guard lives.

#include "cli/commands/signal_cancel.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>

#include "base/interrupt.hpp"

namespace nuvex::cli {
namespace {

// The command winds down, and so does what waits below it with no token of
// the command's (a plugin's automatic update in the skill search).
TEST(SignalCancelTest, TheSignalCancelsTheCommandAndTheInterruptToken) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    base::CancellationToken token;
    std::atomic<int> received{0};
    const base::CancellationToken deep = base::next_interrupt_token();
    {
      SignalCancel guard(token, received);
      ASSERT_TRUE(guard.installed());
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(token.wait_for(std::chrono::seconds(30)));
    }
    EXPECT_EQ(received.load(), sig);
    EXPECT_TRUE(deep.is_cancelled());
  }
}

}  // namespace
}  // namespace nuvex::cli
