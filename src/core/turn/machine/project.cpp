#include "core/turn/machine/project.hpp"

namespace nuvex::turn::machine {

base::Result<std::vector<agent_engine::PromptPart>> ProjectOperation::prompt_parts(const session::Session& session,
                                                                                   const conversation::Conversation&) {
  std::vector<agent_engine::PromptPart> parts;
  if (!session.project_id || !read_project_) return parts;
  auto source = read_project_(*session.project_id);
  if (!source) return parts;
  parts.emplace_back(std::string(PROJECT_OPERATION), agents::project_section(*source));
  return parts;
}

}  // namespace nuvex::turn::machine
