// The tools and resources of a session's agent, for the desktop client:
// listing the tools with the permission level that applies to each, setting
// the user's levels, running one tool on behalf of an MCP app the client
// shows, and reading one resource of an extension.
//
// An app tool call asks nobody: it runs only in auto mode, only for a tool
// of the named extension that declares itself visible to apps. Even then the
// user's "never allow" and a block of the inspection chain hold, as they do
// for the model's own calls; such a call is refused before anything runs.

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp/custom_methods.hpp"
#include "acp/methods/dispatch.hpp"
#include "acp/methods/tools.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/tool_visibility.hpp"
#include "core/permission/permission_inspector.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "core/turn/turn_preparation.hpp"
#include "mcp_sdk/results.hpp"
#include "mcp_sdk/types.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::acp {

namespace {

using protocol_types::ToolPermissionLevel;

using config::kSmartApprovePrincipal;
using config::kUserPrincipal;

ToolPermissionLevel to_wire(config::StoredPermissionLevel level) {
  switch (level) {
    case config::StoredPermissionLevel::AlwaysAllow: return ToolPermissionLevel::AlwaysAllow;
    case config::StoredPermissionLevel::AskBefore: return ToolPermissionLevel::AskBefore;
    case config::StoredPermissionLevel::NeverAllow: return ToolPermissionLevel::NeverAllow;
  }
  return ToolPermissionLevel::AskBefore;
}

config::StoredPermissionLevel to_stored(ToolPermissionLevel level) {
  switch (level) {
    case ToolPermissionLevel::AlwaysAllow: return config::StoredPermissionLevel::AlwaysAllow;
    case ToolPermissionLevel::AskBefore: return config::StoredPermissionLevel::AskBefore;
    case ToolPermissionLevel::NeverAllow: return config::StoredPermissionLevel::NeverAllow;
  }
  return config::StoredPermissionLevel::AskBefore;
}

// The user's own level first; without one, what the mode makes of the tool.
std::optional<ToolPermissionLevel> listed_permission(const config::PermissionManager* permissions,
                                                     conversation::NuvexMode mode, const std::string& tool) {
  if (permissions) {
    if (auto user = permissions->get_permission(kUserPrincipal, tool)) return to_wire(*user);
  }
  switch (mode) {
    case conversation::NuvexMode::Approve: return ToolPermissionLevel::AskBefore;
    case conversation::NuvexMode::SmartApprove:
      if (permissions) {
        if (auto smart = permissions->get_permission(kSmartApprovePrincipal, tool)) return to_wire(*smart);
      }
      return std::nullopt;
    case conversation::NuvexMode::Auto:
    case conversation::NuvexMode::Chat: return std::nullopt;
  }
  return std::nullopt;
}

jsonrpc::ErrorObject mcp_failure(const mcp::ErrorData& error) { return internal_error_with_data(error.display()); }

jsonrpc::ErrorObject refused(std::string_view reason) {
  return internal_error_with_data("tool call was refused: " + std::string(reason));
}

// Why the call must not run, if it must not: the user's "never allow", then
// the first block any inspector gives it. Alerts ask for an approval that an
// app call has no one to give; they do not stop the call in auto mode, as
// they do not stop the model's calls there.
std::optional<std::string> refusal_reason(const agents::Agent& agent, const config::PermissionManager* permissions,
                                          const std::string& session_id, const mcp::CallToolRequestParams& params) {
  if (permissions) {
    if (permissions->get_permission(kUserPrincipal, params.name) == config::StoredPermissionLevel::NeverAllow)
      return std::string(permission::kReasonUserDenies);
  }
  const conversation::ToolRequest request{.id = "app_tool_call", .tool_call = params, .metadata = {}, .meta = {}};
  const auto results =
      agent.inspection().inspect_tools(session_id, std::span(&request, 1), {}, conversation::NuvexMode::Auto);
  for (const auto& result : results) {
    if (std::holds_alternative<tool_inspection::Block>(result.action)) {
      if (!result.reason.empty()) return result.reason;
      return "blocked by the " + result.inspector_name + " inspector";
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// What one listing is written from: the records in answer order (by name,
// catalog order among equal names) and the level listed for each.
struct Listing {
  std::vector<std::shared_ptr<const mcp::Tool>> tools;
  std::vector<std::optional<ToolPermissionLevel>> permissions;
};

// The catalog's records are read, not copied.
Listing listing_of(const agents::Agent& agent, const config::PermissionManager* permissions,
                   const custom_records::GetToolsRequest& request) {
  const auto mode = agent.nuvex_mode();
  std::optional<std::string_view> extension;
  if (request.extension_name) extension = *request.extension_name;
  Listing out;
  out.tools = turn::preparation_of(agent).list_shared_tools(request.session_id, extension);
  const auto by_name = [](const auto& tool) -> const std::string& { return tool->name; };
  // A server often lists its tools in name order already.
  if (!std::ranges::is_sorted(out.tools, {}, by_name)) std::ranges::stable_sort(out.tools, {}, by_name);
  out.permissions.reserve(out.tools.size());
  for (const auto& tool : out.tools) out.permissions.push_back(listed_permission(permissions, mode, tool->name));
  return out;
}

// Each schema is copied once, into the item that carries it to the answer.
custom_records::GetToolsResponse response_of(const Listing& listing) {
  custom_records::GetToolsResponse response;
  response.tools.reserve(listing.tools.size());
  for (std::size_t i = 0; i < listing.tools.size(); ++i) {
    const mcp::Tool& tool = *listing.tools[i];
    auto& item = response.tools.emplace_back();
    item.name = tool.name;
    item.description = tool.description.value_or("");
    item.parameters = agents::extension_manager::get_parameter_names(tool);
    item.permission = listing.permissions[i];
    item.input_schema = tool.input_schema;
    item.output_schema = tool.output_schema;
  }
  return response;
}

}  // namespace

AcpResult<custom_records::GetToolsResponse> dispatch_get_tools(const MethodContext& ctx, SessionTable& table,
                                                               Connection&, custom_records::GetToolsRequest request,
                                                               const acp_sdk::ClientConnection&,
                                                               const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(request.session_id, token));
  return response_of(listing_of(*agent, ctx.permission_manager.get(), request));
}

// The records are immutable and the memo holds them, so a record at the same
// address is the same record: equal pointers and levels give the same answer.
// The answer is kept as the text it is sent as, written once.
struct ToolsListMemo {
  std::vector<std::shared_ptr<const mcp::Tool>> tools;
  std::vector<std::optional<ToolPermissionLevel>> permissions;
  std::shared_ptr<const std::string> answer;
};

AcpResult<std::shared_ptr<const std::string>> shared_tools_list_answer(const MethodContext& ctx, SessionTable& table,
                                                                       custom_records::GetToolsRequest request,
                                                                       const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(request.session_id, token));
  Listing listing = listing_of(*agent, ctx.permission_manager.get(), request);
  std::shared_ptr<const ToolsListMemo> memo;
  {
    std::lock_guard lock(ctx.tools_list_memo->mu);
    memo = ctx.tools_list_memo->memo;
  }
  if (memo && memo->tools == listing.tools && memo->permissions == listing.permissions) return memo->answer;
  auto answer = std::make_shared<const std::string>(base::to_compact(tools_list_answer(response_of(listing))));
  memo = std::make_shared<const ToolsListMemo>(
      ToolsListMemo{std::move(listing.tools), std::move(listing.permissions), answer});
  {
    std::lock_guard lock(ctx.tools_list_memo->mu);
    std::swap(memo, ctx.tools_list_memo->memo);
  }
  return answer;  // the replaced memo is freed here, outside the lock
}

Json tools_list_answer(custom_records::GetToolsResponse&& response) {
  Json tools = Json::array();
  auto& items = tools.get_ref<Json::array_t&>();
  items.reserve(response.tools.size());
  for (auto& tool : response.tools) {
    Json parameters = Json::array();
    auto& names = parameters.get_ref<Json::array_t&>();
    names.reserve(tool.parameters.size());
    for (auto& name : tool.parameters) names.emplace_back(std::move(name));
    Json entry = Json::object();
    auto& fields = entry.get_ref<Json::object_t&>();
    fields.reserve(6);
    fields.emplace_back("name", std::move(tool.name));
    fields.emplace_back("description", std::move(tool.description));
    fields.emplace_back("parameters", std::move(parameters));
    fields.emplace_back("permission", base::to_json_value(tool.permission));
    fields.emplace_back("inputSchema", std::move(tool.input_schema));
    if (tool.output_schema) fields.emplace_back("outputSchema", std::move(*tool.output_schema));
    items.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer.get_ref<Json::object_t&>().emplace_back("tools", std::move(tools));
  return answer;
}

AcpResult<custom_records::SetToolPermissionsResponse> dispatch_set_tool_permissions(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::SetToolPermissionsRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  if (request.tool_permissions.empty()) return custom_records::SetToolPermissionsResponse{};
  std::shared_ptr<config::PermissionManager> permissions = ctx.permission_manager;
  if (!permissions)
    permissions = NUVEX_TRY(internal_err_ctx(config::PermissionManager::instance(), "Failed to update permissions"));
  for (const auto& entry : request.tool_permissions) {
    // A level the file did not take must not be answered as set.
    NUVEX_TRY(
        internal_err_ctx(permissions->update_permission(kUserPrincipal, entry.tool_name, to_stored(entry.permission)),
                         "Failed to update permissions"));
  }
  return custom_records::SetToolPermissionsResponse{};
}

AcpResult<custom_records::NuvexToolCallResponse> dispatch_call_tool(const MethodContext& ctx, SessionTable& table,
                                                                    Connection&,
                                                                    custom_records::NuvexToolCallRequest request,
                                                                    const acp_sdk::ClientConnection&,
                                                                    const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(request.session_id, token));
  const auto tools = turn::preparation_of(*agent).list_shared_tools(request.session_id, request.extension_name);
  const auto found = std::ranges::find_if(tools, [&](const auto& tool) {
    return tool->name == request.name &&
           agents::extension_manager::is_tool_owned_by_extension(*tool, request.extension_name);
  });
  if (found == tools.end()) return std::unexpected(invalid_params_with_data("tool not found"));
  if (!agents::is_tool_visible_to_app(**found))
    return std::unexpected(invalid_params_with_data("tool is not visible to app clients"));

  mcp::CallToolRequestParams params;
  params.name = request.name;
  if (request.arguments.is_object()) {
    params.arguments = std::move(request.arguments);
  } else if (!request.arguments.is_null()) {
    return std::unexpected(invalid_params_with_data("tool arguments must be an object"));
  }

  if (agent->nuvex_mode() != conversation::NuvexMode::Auto)
    return std::unexpected(invalid_params_with_data("app tool calls require auto mode"));

  auto session = ctx.session_manager ? ctx.session_manager->get_session(request.session_id, false, token)
                                     : base::Result<session::Session>(base::fail("no session store"));
  if (!session) return std::unexpected(session_not_found(request.session_id));

  if (auto reason = refusal_reason(*agent, ctx.permission_manager.get(), request.session_id, params))
    return std::unexpected(refused(*reason));

  std::optional<std::string> container;
  if (auto held = agent->container()) container = held->id;

  const auto& manager = agent->extensions();
  const auto lease = manager->current_lease(request.session_id, session->working_dir);
  agents::extension_manager::CallRequest call_request;
  call_request.container = container;
  // Only the tool's answer or its client's own time-out ends the call.
  auto pending =
      lease.call_for_app(std::move(params), std::move(call_request), request.extension_name, base::CancellationToken{});
  if (!pending) return std::unexpected(mcp_failure(pending.error()));

  auto applied = agents::extension_manager::ExtensionManager::applying_mutation(manager, std::move(*pending), container,
                                                                                request.session_id, {});
  auto outcome = applied.result();
  if (!outcome) return std::unexpected(mcp_failure(outcome.error()));

  custom_records::NuvexToolCallResponse response;
  response.content.reserve(outcome->content.size());
  for (const auto& item : outcome->content) response.content.push_back(mcp::to_json(item));
  response.structured_content = std::move(outcome->structured_content);
  response.is_error = outcome->is_error.value_or(false);
  if (outcome->meta && outcome->meta->is_object()) response.meta = std::move(outcome->meta);
  return response;
}

AcpResult<custom_records::ReadResourceResponse> dispatch_read_resource(const MethodContext&, SessionTable& table,
                                                                       Connection&,
                                                                       custom_records::ReadResourceRequest request,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken& token) {
  auto agent = NUVEX_TRY(table.get_session_agent(request.session_id, token));
  const auto lease = agent->extensions()->current_lease(request.session_id);
  auto read = lease.read_resource(request.uri, request.extension_name, base::CancellationToken{});
  if (!read) return std::unexpected(mcp_failure(read.error()));
  return custom_records::ReadResourceResponse{mcp::to_json(*read)};
}

}  // namespace nuvex::acp
