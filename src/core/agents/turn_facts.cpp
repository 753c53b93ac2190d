#include "core/agents/turn_facts.hpp"

#include "core/session/session.hpp"

namespace nuvex::agents {

std::shared_ptr<const TurnFacts> TurnFacts::of(const session::Session& session, std::filesystem::path working_dir,
                                               std::shared_ptr<const base::Json> settings) {
  // Built in place: the model configuration's maps copy but do not assign.
  auto facts = std::make_shared<const TurnFacts>(TurnFacts{
      .session_id = session.id,
      .subagent = session.session_type == session::SessionType::SubAgent,
      .working_dir = std::move(working_dir),
      .recipe = session.recipe,
      .model_config = session.model_config,
      .settings = settings ? std::move(settings) : std::make_shared<const base::Json>(base::Json::object()),
  });
  return facts;
}

}  // namespace nuvex::agents
