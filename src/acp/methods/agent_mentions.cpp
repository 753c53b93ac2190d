// What the client's prompt box completes: the agents a prompt can mention and
// the slash commands offered, for a working directory (the client's own, or
// that of a session).

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acp/custom_methods.hpp"
#include "acp/response_builder.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "base/utf8.hpp"
#include "core/tools/summon/filesystem_sources.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session.hpp"
#include "core/sources/projects.hpp"
#include "core/slash_commands/slash_command.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

// The field trimmed of white space, none when absent or blank.
std::optional<std::string> usable(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(*field);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Adds `entry` unless its name (compared exactly) is already taken.
void add_untaken(std::vector<protocol_types::SourceEntry>& entries, std::set<std::string>& taken,
                 protocol_types::SourceEntry entry) {
  if (!taken.insert(entry.name).second) return;
  entries.push_back(std::move(entry));
}

bool is_mentionable(const protocol_types::SourceEntry& entry) {
  using protocol_types::SourceType;
  switch (entry.type) {
    case SourceType::Recipe:
    case SourceType::Subrecipe:
      return true;
    case SourceType::Project:
      return !entry.content.empty();
    default:
      return false;
  }
}

// The sub-recipes of the session's recipe, in the recipe's order, each under
// a name not yet taken.
void add_session_subrecipes(const session::Session& session, std::vector<protocol_types::SourceEntry>& entries,
                            std::set<std::string>& taken) {
  if (!session.recipe) return;
  auto recipe = recipe::Recipe::from_content(session.recipe->dump());
  if (!recipe || !recipe->sub_recipes) return;
  for (const auto& sub : *recipe->sub_recipes) {
    protocol_types::SourceEntry entry;
    entry.type = protocol_types::SourceType::Subrecipe;
    entry.name = sub.name;
    entry.description = sub.description.value_or("");
    entry.path = sub.path;
    add_untaken(entries, taken, std::move(entry));
  }
}

}  // namespace

AcpResult<custom_records::ListAgentMentionsResponse> dispatch_list_agent_mentions(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::ListAgentMentionsRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  std::optional<session::Session> session;
  if (auto id = usable(request.session_id)) {
    auto loaded = ctx.session_manager ? ctx.session_manager->get_session(*id, false, token)
                                      : base::Result<session::Session>(base::fail("no session store"));
    if (!loaded) return std::unexpected(session_not_found(*id));
    session = std::move(*loaded);
  }
  std::filesystem::path working_dir;
  if (auto cwd = usable(request.cwd)) {
    working_dir = *cwd;
  } else if (session) {
    working_dir = session->working_dir;
  } else {
    return std::unexpected(acp_sdk::invalid_params("Either cwd or sessionId is required"));
  }

  std::vector<protocol_types::SourceEntry> entries;
  std::set<std::string> taken;
  if (session) add_session_subrecipes(*session, entries, taken);
  for (auto& entry : tools::summon::discover_filesystem_sources(working_dir)) add_untaken(entries, taken, std::move(entry));
  // Projects are no files of the recipe scan; they come after it, under the
  // same names. A folder that cannot be listed only leaves them out.
  if (auto projects = sources::read_project_dir()) {
    std::ranges::sort(*projects, {}, &protocol_types::SourceEntry::name);
    for (auto& entry : *projects) add_untaken(entries, taken, std::move(entry));
  }

  custom_records::ListAgentMentionsResponse response;
  for (auto& entry : entries) {
    if (!is_mentionable(entry)) continue;
    custom_records::AgentMention mention;
    mention.mention = "@" + entry.name;
    mention.name = std::move(entry.name);
    mention.description = std::move(entry.description);
    mention.source_type = entry.type;
    if (!entry.path.empty()) mention.source_path = std::move(entry.path);
    response.agents.push_back(std::move(mention));
  }
  return response;
}

AcpResult<custom_records::ListSlashCommandsResponse> dispatch_list_slash_commands(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::ListSlashCommandsRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  std::optional<std::filesystem::path> working_dir;
  if (auto cwd = usable(request.cwd)) {
    working_dir = std::filesystem::path(*cwd);
  } else if (auto id = usable(request.session_id)) {
    auto session = ctx.session_manager ? ctx.session_manager->get_session(*id, false, token)
                                       : base::Result<session::Session>(base::fail("no session store"));
    if (!session) return std::unexpected(session_not_found(*id));
    working_dir = std::move(session->working_dir);
  }

  custom_records::ListSlashCommandsResponse response;
  // Only an explicit false turns the commands off.
  if (!config::Config::global().get_param<bool>("NUVEX_SLASH_COMMANDS_ENABLED").value_or(true)) return response;
  for (const auto& entry : slash_commands::slash_command::list_acp_commands(working_dir))
    response.available_commands.push_back(response_builder::slash_command_to_available_command(entry));
  return response;
}

}  // namespace nuvex::acp
