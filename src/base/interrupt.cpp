#include "base/interrupt.hpp"

#include <mutex>
#include <utility>

namespace nuvex::base {
namespace {

struct Current {
  std::mutex mutex;
  CancellationToken token;
};

Current& current() {
  // Never destroyed: a watcher may deliver while static objects go.
  static Current* instance = new Current;
  return *instance;
}

}  // namespace

CancellationToken next_interrupt_token() {
  std::lock_guard lock(current().mutex);
  return current().token;
}

void deliver_interrupt() {
  CancellationToken delivered;
  {
    std::lock_guard lock(current().mutex);
    delivered = std::exchange(current().token, CancellationToken());
  }
  delivered.cancel();
}

}  // namespace nuvex::base
