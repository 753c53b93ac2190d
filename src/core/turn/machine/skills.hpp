#pragma once

// Skills in a state-machine turn: the installed skills are listed in the
// system prompt and the model is offered "load_skill", whose calls bring a
// skill's text (with arguments) or one of its supporting files into the
// conversation; "/skills" lists the skills for the user, and "/<skill>"
// hands the skill's text to the model.
//
// Skills are found through the installed-skills source (core/skills); with
// none installed the model still gets the tool and finds nothing.
// `load_skill` calls work in the directory of the session's extension lease,
// the lease the tool-execution operation took for the offered tools.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/turn/machine/types.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::agents {
class Agent;
}

namespace nuvex::turn::machine {

inline constexpr std::string_view SKILLS_OPERATION = "skills";
inline constexpr std::string_view LOAD_SKILL_TOOL_NAME = "load_skill";
inline constexpr std::string_view SKILL_NO_KICKOFF = "skill command conversation has no kickoff message";

// The tool's arguments: the skill's name (or "<skill>/<relative path>" for a
// supporting file) and what the skill is given.
struct LoadSkillParams {
  std::string name;
  std::optional<std::string> args;
};
// From the call's object, or an array [name, args]. The error reads like
// "missing field `name`".
base::Result<LoadSkillParams> parse_load_skill_params(const base::Json& value);
// The JSON Schema of the arguments.
base::Json load_skill_params_schema();
// "load_skill" with its description and schema.
mcp::Tool load_skill_tool();

class SkillOperation final : public NuvexOperation {
 public:
  // `lease_slot`: the session's tool-confirmation state, whose extension
  // lease says where the calls look for skills. `hooks`: the rules run
  // around each call.
  SkillOperation(std::shared_ptr<agents::SessionToolConfirmationState> lease_slot,
                 std::shared_ptr<const hooks::HookManager> hooks);
  // Over the session's slot and the agent's hook rules.
  static std::shared_ptr<SkillOperation> for_agent(const agents::Agent& agent, const std::string& session_id);

  std::string_view name() const override { return SKILLS_OPERATION; }

  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override;
  base::Result<std::vector<mcp::Tool>> inference_tools(const session::Session& session) override;
  // "# Skills ..." with one line per skill; nothing without skills. Listed
  // once per working folder for the operation's life (one turn), so the
  // turn's later model calls do not search the disk again.
  base::Result<std::vector<agent_engine::PromptPart>> prompt_parts(
      const session::Session& session, const conversation::Conversation& conversation) override;
  // Answers the turn's pending "load_skill" calls in one message.
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

  // Shows the user the command and `text` and ends the turn.
  static Result command_response(std::string_view text, const conversation::Conversation& conversation,
                                 agent_engine::Emitter& emitter);

  // One call's result, run in `working_dir`'s project.
  static mcp::CallToolResult execute_skill(const std::optional<base::Json>& arguments,
                                           const std::filesystem::path& working_dir);

 private:
  std::shared_ptr<agents::SessionToolConfirmationState> lease_slot_;
  std::shared_ptr<const hooks::HookManager> hooks_;
  // The last listing and the folder it was made for.
  std::optional<std::pair<std::filesystem::path, std::vector<agent_engine::PromptPart>>> listed_;
};

}  // namespace nuvex::turn::machine
