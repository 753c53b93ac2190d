#pragma once

// Where the telemetry module plugs in what turns a finished record into an
// exported span or event. Until it does, the slot is empty and emitters skip
// the work. Readers copy the handle under the lock and call it outside, so a
// sink may be replaced while another thread is still using the old one.

#include <memory>
#include <mutex>
#include <utility>

namespace nuvex::otel {

template <class F>
class SinkSlot {
 public:
  std::shared_ptr<const F> get() const {
    std::lock_guard lock(mu_);
    return sink_;
  }
  bool enabled() const {
    auto sink = get();
    return sink && *sink;
  }
  // Returns the previous sink (empty when none was set).
  F set(F sink) {
    std::lock_guard lock(mu_);
    auto previous = std::exchange(sink_, std::make_shared<const F>(std::move(sink)));
    return previous ? *previous : F{};
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const F> sink_;
};

}  // namespace nuvex::otel
