#include "core/turn/machine/skills.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "core/agents/agent.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/skills/supporting_files.hpp"
#include "core/slash_commands/skill_slash_command.hpp"
#include "core/turn/machine/command_answer.hpp"
#include "core/turn/machine/pending_requests.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "core/turn/machine/tool_hooks_span.hpp"

namespace nuvex::turn::machine {

namespace {

using base::Json;
using conversation::Message;
using Kind = ToolDisposition::Kind;
namespace fs = std::filesystem;

constexpr std::string_view kLoadSkillDescription =
    "Load a skill's full content into your context so you can follow its instructions.\n\nSkills are listed in your "
    "system instructions. When you need to use one, load it first to get the detailed instructions.";
constexpr std::string_view kSkillsHeading =
    "# Skills\n\nYou have these skills at your disposal. Load one when it can help with the task or when the user asks "
    "for it:";
constexpr std::size_t kMaxSuggestions = 3;

std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

std::vector<skills::InstalledSkill> installed_for(const std::optional<fs::path>& working_dir) {
  return skills::list_installed_skills(slash_commands::skill_slash_command::project_dir(working_dir));
}

// The file's path below the skill's folder in "/" form; none outside it.
std::optional<std::pair<fs::path, std::string>> relative_supporting_file(const fs::path& folder, const fs::path& file) {
  const fs::path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return std::pair{relative, slashed(base::to_valid_utf8(relative.string()))};
}

mcp::CallToolResult failure(std::string text) { return text_tool_result(text, true); }

}  // namespace

namespace codec = base::codec;

// `args` may be left out of the array form too: it defaults to none.
constexpr auto kLoadSkillParamsFields =
    codec::record<LoadSkillParams>("LoadSkillParams", codec::required("name", &LoadSkillParams::name),
                                   codec::defaulted("args", &LoadSkillParams::args));

base::Result<LoadSkillParams> parse_load_skill_params(const Json& value) {
  Json arguments = value;
  return codec::read(kLoadSkillParamsFields, arguments);
}

Json load_skill_params_schema() {
  return Json{
      {"type", "object"},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description", "Name of the skill to load. Use \"skill-name/path\" to load a supporting file."}}},
        {"args",
         {{"type", Json::array({"string", "null"})},
          {"default", nullptr},
          {"description", "Optional arguments to provide when loading the skill."}}}}},
      {"required", Json::array({"name"})},
  };
}

mcp::Tool load_skill_tool() {
  // Offered to every model call; built once.
  static const mcp::Tool built = [] {
    mcp::Tool tool;
    tool.name = std::string(LOAD_SKILL_TOOL_NAME);
    tool.description = std::string(kLoadSkillDescription);
    tool.input_schema = load_skill_params_schema();
    return tool;
  }();
  return built;
}

SkillOperation::SkillOperation(std::shared_ptr<agents::SessionToolConfirmationState> lease_slot,
                               std::shared_ptr<const hooks::HookManager> hooks)
    : lease_slot_(std::move(lease_slot)), hooks_(std::move(hooks)) {}

std::shared_ptr<SkillOperation> SkillOperation::for_agent(const agents::Agent& agent, const std::string& session_id) {
  return std::make_shared<SkillOperation>(agent.confirmation_coordinator()->session(session_id), agent.hook_manager());
}

SkillOperation::Result SkillOperation::command_response(std::string_view text,
                                                        const conversation::Conversation& conversation,
                                                        agent_engine::Emitter& emitter) {
  const Message kickoff = NUVEX_TRY(command_kickoff(conversation, SKILL_NO_KICKOFF));
  return NuvexOperationResult(answer_command_with_text(kickoff, text, emitter));
}

SkillOperation::Result SkillOperation::run_command(std::string_view command, std::string_view args,
                                                   const session::Session& session,
                                                   const conversation::Conversation& conversation,
                                                   agent_engine::Emitter& emitter) {
  namespace skill_command = slash_commands::skill_slash_command;
  if (command == "skills")
    return command_response(skill_command::format_installed_skills(session.working_dir), conversation, emitter);
  auto resolved = skill_command::resolve_command(command, args, session.working_dir);
  if (!resolved) return command_response(resolved.error(), conversation, emitter);
  if (!*resolved) return NuvexOperationResult();
  const Message kickoff = NUVEX_TRY(command_kickoff(conversation, SKILL_NO_KICKOFF));
  NuvexStepResult answer;
  answer.effects.push_back(hide_from_model(kickoff));
  answer.effects.push_back(
      agent_engine::ConversationEffect::append(agent_only(Message::user().with_text(std::move(**resolved)))));
  return NuvexOperationResult(std::move(answer));
}

base::Result<std::vector<mcp::Tool>> SkillOperation::inference_tools(const session::Session&) {
  mcp::Tool tool = load_skill_tool();
  if (!tool.input_schema.is_object()) return base::fail("load_skill schema is not an object");
  return std::vector<mcp::Tool>{std::move(tool)};
}

base::Result<std::vector<agent_engine::PromptPart>> SkillOperation::prompt_parts(const session::Session& session,
                                                                                 const conversation::Conversation&) {
  if (listed_ && listed_->first == session.working_dir) return listed_->second;
  auto found = installed_for(session.working_dir);
  std::vector<agent_engine::PromptPart> parts;
  if (!found.empty()) {
    std::ranges::stable_sort(found, [](const skills::InstalledSkill& a, const skills::InstalledSkill& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.path < b.path;
    });
    std::string text(kSkillsHeading);
    for (const auto& skill : found) text += fmt::format("\n- {}: {}", skill.name, skill.description);
    parts.emplace_back(std::string(SKILLS_OPERATION), std::move(text));
  }
  listed_.emplace(session.working_dir, parts);
  return parts;
}

mcp::CallToolResult SkillOperation::execute_skill(const std::optional<Json>& arguments, const fs::path& working_dir) {
  if (!arguments) return failure("Missing arguments");
  auto params = parse_load_skill_params(*arguments);
  if (!params) return failure("Invalid arguments: " + params.error().message());
  const std::string& name = params->name;
  const auto found = installed_for(working_dir);

  if (auto skill = std::ranges::find(found, name, &skills::InstalledSkill::name); skill != found.end()) {
    auto text = skills::loaded_skill_context_with_args(*skill, params->args);
    if (!text) return failure("Failed to parse skill arguments: " + text.error().message());
    return text_tool_result(*text, false);
  }

  // "<skill>/<path>": the first cut that names a skill decides.
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::string skill_name = name.substr(0, slash);
    const std::string wanted = slashed(name.substr(slash + 1));
    const auto skill = std::ranges::find(found, skill_name, &skills::InstalledSkill::name);
    if (skill == found.end()) continue;
    std::vector<std::string> available;
    for (const auto& file : skill->supporting_files) {
      auto relative = relative_supporting_file(skill->path, file);
      if (!relative) continue;
      if (relative->second == wanted) {
        auto text = skills::load_supporting_file(skill->path, relative->first, name);
        if (!text) return failure(fmt::format("Failed to read '{}': {}", name, text.error().message()));
        return text_tool_result(*text, false);
      }
      available.push_back(std::move(relative->second));
    }
    if (skill->supporting_files.empty())
      return failure(fmt::format("Skill '{}' has no supporting files.", skill->name));
    return failure(fmt::format("File '{}' not found. Available: {}", name, fmt::join(available, ", ")));
  }

  const std::string wanted = base::to_lower(name);
  std::vector<std::string> suggestions;
  for (const auto& skill : found) {
    if (suggestions.size() == kMaxSuggestions) break;
    const std::string candidate = base::to_lower(skill.name);
    if (candidate.find(wanted) != std::string::npos || wanted.find(candidate) != std::string::npos)
      suggestions.push_back(skill.name);
  }
  if (suggestions.empty()) return failure(fmt::format("Skill '{}' not found.", name));
  return failure(fmt::format("Skill '{}' not found. Did you mean: {}?", name, fmt::join(suggestions, ", ")));
}

SkillOperation::Result SkillOperation::run(const session::Session& session,
                                           const conversation::Conversation& conversation,
                                           agent_engine::Emitter& emitter) {
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  const bool chat = session.nuvex_mode == conversation::NuvexMode::Chat;
  std::vector<PendingToolRequest> calls;
  for (auto& pending : pending_tool_requests(turn)) {
    if (!pending.request.tool_call || pending.request.tool_call->name != LOAD_SKILL_TOOL_NAME) continue;
    if (!request_was_advertised(turn, pending.request)) continue;
    // Undecided calls wait for the approval operation (outside chat mode,
    // where nothing is decided and every call is answered as skipped).
    if (!chat && pending.disposition.kind == Kind::Unapproved) continue;
    calls.push_back(std::move(pending));
  }
  if (calls.empty()) return NuvexOperationResult();

  // Where the calls look for skills: the directory of the lease the tools
  // were offered from, read once for the whole step.
  std::optional<session::Session> effective;
  if (auto lease = lease_slot_->extension_lease(); lease && lease->session_id == session.id && lease->working_dir) {
    effective.emplace(session);
    effective->working_dir = *lease->working_dir;
  }

  Message response = Message::user();
  for (const auto& pending : calls) {
    const conversation::ToolRequest& request = pending.request;
    const mcp::CallToolRequestParams& params = *request.tool_call;
    agents::ToolCallOutcome outcome;
    if (pending.disposition.kind == Kind::Declined) {
      outcome = text_tool_result(DECLINED_RESPONSE, true);
    } else if (chat) {
      outcome = text_tool_result(CHAT_MODE_ANSWER, false);
    } else if (!effective) {
      outcome = text_tool_result(EXPIRED_APPROVAL_TEXT, true);
    } else {
      auto span = tool_span(params.name, request.id, effective->id);
      const otel::CurrentToolSpan current(span);
      if (auto denied =
              run_pre_tool_hooks(*hooks_, *effective, request.id, params.name, params.arguments, emitter.token())) {
        outcome = std::unexpected(std::move(*denied));
      } else {
        outcome = execute_skill(params.arguments, effective->working_dir);
        if (outcome->is_error.value_or(false)) span->error_type = "tool_error";
        (void)emit_post_tool_use(*hooks_, effective->id, params.name, params.arguments, request.id,
                                 turn::hook_working_dir(*effective), outcome, emitter.token());
      }
    }
    response.add_tool_response_with_metadata(request.id, std::move(outcome), request.metadata);
  }

  NuvexStepResult answer;
  answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(response))));
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
