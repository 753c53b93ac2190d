#pragma once

// Recipes in a state-machine turn: a recipe slash command starts its recipe
// (the recipe becomes the session's, its prompt goes to the model), and
// while the session's recipe asks for a structured response the model is
// offered "recipe__final_output" with a prompt section about it. Each step
// runs a pending final-output call, turns an accepted output into the
// assistant's answer, and sends a model that stops without one back to
// work. Stops and refused calls are failed attempts: after a few, the next
// one ends the turn in error.
//
// Nothing is kept between steps: the tool is rebuilt from the session's
// recipe at every use, and whether an output was collected is read from the
// turn's messages.

#include <memory>
#include <optional>
#include <string_view>

#include "core/agents/final_output_tool.hpp"
#include "core/turn/machine/types.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::turn::machine {

inline constexpr std::string_view RECIPE_OPERATION = "recipe";
inline constexpr std::string_view RECIPE_NO_KICKOFF = "recipe command conversation has no kickoff message";
// Before the schema compiler's complaint about a bound recipe's response.
inline constexpr std::string_view RECIPE_NOT_VALID = "Recipe is not valid: ";

class RecipeOperation final : public NuvexOperation {
 public:
  // `provider`: the session's, asked whether it receives built-in tools.
  // `hooks`: the rules run before and after a final-output call.
  RecipeOperation(std::shared_ptr<const provider_types::Provider> provider,
                  std::shared_ptr<const hooks::HookManager> hooks);

  std::string_view name() const override { return RECIPE_OPERATION; }

  // Starts the recipe bound to the command, or answers why it cannot.
  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override;
  base::Result<std::vector<mcp::Tool>> inference_tools(const session::Session& session) override;
  base::Result<std::vector<agent_engine::PromptPart>> prompt_parts(
      const session::Session& session, const conversation::Conversation& conversation) override;
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

  // The final-output tool of the session's recipe: none without a recipe or
  // without a response; the schema's error when it does not compile.
  static base::Result<std::optional<agents::FinalOutputTool>> final_output(const session::Session& session);

  // Shows the user the command and `text`, neither reaching the model, and
  // ends the turn.
  static Result command_error(std::string_view text, const conversation::Conversation& conversation,
                              agent_engine::Emitter& emitter);

 private:
  std::shared_ptr<const provider_types::Provider> provider_;
  std::shared_ptr<const hooks::HookManager> hooks_;
};

}  // namespace nuvex::turn::machine
