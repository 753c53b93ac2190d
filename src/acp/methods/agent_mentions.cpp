// What the client's prompt box completes: the slash commands offered for a
// working directory (the client's own, or that of a session).

#include <filesystem>
#include <optional>
#include <string>

#include "acp/custom_methods.hpp"
#include "acp/response_builder.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "base/utf8.hpp"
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

}  // namespace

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
