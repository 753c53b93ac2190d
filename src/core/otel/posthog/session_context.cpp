#include "core/otel/posthog/session_context.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace nuvex::otel::posthog {

namespace {

struct SessionContext {
  std::mutex mu;
  std::optional<std::string> interface_name;
  std::atomic<bool> is_resumed{false};
};

SessionContext& context() {
  static SessionContext state;
  return state;
}

}  // namespace

void set_session_context(std::string_view interface_name, bool is_resumed) {
  auto& state = context();
  {
    std::lock_guard lock(state.mu);
    state.interface_name = std::string(interface_name);
  }
  state.is_resumed.store(is_resumed);
}

std::string get_session_interface() {
  auto& state = context();
  std::lock_guard lock(state.mu);
  return state.interface_name.value_or("unknown");
}

bool session_is_resumed() { return context().is_resumed.load(); }

}  // namespace nuvex::otel::posthog
