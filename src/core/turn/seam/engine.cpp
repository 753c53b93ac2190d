#include "core/turn/seam/engine.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/turn/turn_handle_parts.hpp"

namespace nuvex::turn::seam {
namespace {

std::mutex& engine_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Engine>& engine_slot() {
  static std::shared_ptr<Engine> engine;
  return engine;
}

}  // namespace

bool enabled() {
  const char* value = std::getenv("NUVEX_STATE_MACHINE");
  if (!value) return false;
  const std::string_view v = value;
  return v == "1" || v == "yes" || v == "true" || v == "TRUE";
}

void register_engine(std::shared_ptr<Engine> engine) {
  std::lock_guard lock(engine_mutex());
  engine_slot() = std::move(engine);
}

std::shared_ptr<Engine> registered_engine() {
  std::lock_guard lock(engine_mutex());
  return engine_slot();
}

base::Result<std::optional<turn_types::AgentEventStream>> resume_turn(std::shared_ptr<Agent> agent,
                                                                      const types::SessionConfig& config,
                                                                      std::optional<base::CancellationToken> token) {
  if (!enabled()) return std::optional<turn_types::AgentEventStream>();
  auto engine = registered_engine();
  if (!engine) return std::optional<turn_types::AgentEventStream>();
  return engine->resume_state_machine_turn(std::move(agent), config, token.value_or(base::CancellationToken()));
}

}  // namespace nuvex::turn::seam
