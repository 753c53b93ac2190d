#include "core/otel/posthog.hpp"

#include <memory>
#include <mutex>

namespace nuvex::otel::posthog {

namespace {

std::mutex& sender_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const std::function<void()>>& sender_slot() {
  static std::shared_ptr<const std::function<void()>> sender;
  return sender;
}

}  // namespace

void emit_session_started() {
  std::shared_ptr<const std::function<void()>> sender;
  {
    std::lock_guard lock(sender_mutex());
    sender = sender_slot();
  }
  if (sender && *sender) (*sender)();
}

void set_session_started_sender(std::function<void()> sender) {
  std::lock_guard lock(sender_mutex());
  sender_slot() = std::make_shared<const std::function<void()>>(std::move(sender));
}

}  // namespace nuvex::otel::posthog
