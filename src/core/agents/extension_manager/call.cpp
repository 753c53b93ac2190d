#include "core/agents/extension_manager/call.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/agents/extension_manager/action_required_stream.hpp"
#include "core/agents/extension_manager/mutation.hpp"
#include "core/agents/extension_manager/tool_name_repair.hpp"
#include "core/agents/tool_visibility.hpp"
#include "mcp_sdk/results.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents::extension_manager {

using base::Json;

namespace {

constexpr std::int32_t kResourceNotFoundCode = -32002;
constexpr std::int32_t kInvalidParamsCode = -32602;

mcp::ErrorData not_found(std::string_view name, const std::vector<ToolNameCandidate>& candidates) {
  std::string available;
  for (const auto& c : candidates) {
    if (!available.empty()) available += ", ";
    available += c.exposed_name;
  }
  return mcp::ErrorData{kResourceNotFoundCode,
                        fmt::format("Tool '{}' not found. Available tools: [{}]", name, available), std::nullopt};
}

}  // namespace

McpExpected<ResolvedTool> ExtensionLease::resolve_tool(std::string_view name,
                                                       std::optional<std::string_view> extension_name) const {
  const auto catalog = tool_catalog();
  std::optional<std::string> key;
  if (extension_name) key = config::extensions::name_to_key(*extension_name);
  auto in_scope = [&](const CatalogEntry& entry) { return !key || entry.extension->key == *key; };

  const CatalogEntry* found = catalog->get(name);
  if (found && !in_scope(*found)) found = nullptr;
  if (!found) {
    std::vector<ToolNameCandidate> candidates;
    for (const auto& entry : catalog->entries())
      if (in_scope(entry)) candidates.push_back({entry.tool->name, get_tool_owner(*entry.tool)});
    if (auto repaired = recover_mangled_tool_name(name, candidates)) found = catalog->get(*repaired);
    if (!found) return std::unexpected(not_found(name, candidates));
  }
  if (key && !is_tool_visible_to_app(*found->tool))
    return std::unexpected(mcp::ErrorData{kInvalidParamsCode, "Tool is not visible to app clients", std::nullopt});
  return ResolvedTool{found->extension, found->tool_name, found->tool};
}

McpExpected<ToolCallResult> ExtensionLease::call(mcp::CallToolRequestParams params, CallRequest request,
                                                 base::CancellationToken token) const {
  auto resolved = resolve_tool(params.name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  // The registry is asked, then written, under two separate takes of its
  // lock; a registration made in between by a call with the same ids is
  // replaced by ours.
  std::optional<base::Stream<conversation::Message>> questions;
  const auto& request_id = request.tool_call_request_id;
  if (request_id && action_required && !action_required->has_action_required_stream(session_id, *request_id))
    questions = ActionRequiredStream::open(action_required, session_id, *request_id).into_stream();

  const auto& client = resolved->extension->client;
  auto [emitter, notifications] =
      notifications_for_call(client->subscribe(), std::move(request.notification_emitter), request_id);

  auto context =
      ToolCallContext{.session_id = session_id, .working_dir = working_dir, .tool_call_request_id = request_id}
          .with_container(std::move(request.container))
          .with_extension_lease(std::make_shared<ExtensionLease>(*this));
  context.from_app_client = request.from_app_client;
  context.foreground_subagents = request.foreground_subagents;
  context.turn = turn;
  if (emitter) context = std::move(context).with_notification_emitter(std::move(*emitter));

  ResolvedCall call{
      .context = std::move(context),
      .tool_name = resolved->tool_name,
      .arguments = std::move(params.arguments),
      .token = std::move(token),
      .client = client,
      .session_id = session_id,
      .mcp_app = McpAppCall::from_resolved(*resolved, mcp_apps),
      .platform = resolved->extension->is_platform(),
  };
  ToolCallResult out;
  out.result = [call = std::move(call)]() mutable { return call_resolved(std::move(call)); };
  out.notification_stream = std::move(notifications);
  out.message_stream = std::move(questions);
  return out;
}

McpExpected<ToolCallResult> ExtensionLease::call_for_app(mcp::CallToolRequestParams params, CallRequest request,
                                                         std::string_view extension_name,
                                                         base::CancellationToken token) const {
  auto resolved = resolve_tool(params.name, extension_name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  auto context = ToolCallContext{.session_id = session_id, .working_dir = working_dir}
                     .with_container(std::move(request.container))
                     .with_extension_lease(std::make_shared<ExtensionLease>(*this));
  context.from_app_client = true;
  context.turn = turn;

  ResolvedCall call{
      .context = std::move(context),
      .tool_name = resolved->tool_name,
      .arguments = std::move(params.arguments),
      .token = std::move(token),
      .client = resolved->extension->client,
      .session_id = session_id,
      .mcp_app = McpAppCall::from_resolved(*resolved, mcp_apps),
      .platform = resolved->extension->is_platform(),
  };
  ToolCallResult out;
  out.result = [call = std::move(call)]() mutable { return call_resolved(std::move(call)); };
  return out;
}

std::pair<std::optional<ToolCallNotificationEmitter>, base::Stream<mcp::ServerNotification>>
ExtensionLease::notifications_for_call(base::Receiver<mcp::ServerNotification> client_notifications,
                                       std::optional<ToolCallNotificationEmitter> request_emitter,
                                       const std::optional<std::string>& tool_call_request_id) {
  using Stream = base::Stream<mcp::ServerNotification>;
  if (request_emitter || !tool_call_request_id)
    return {std::move(request_emitter), Stream::from_receiver(std::move(client_notifications))};
  auto channel = base::channel<mcp::ServerNotification>(kToolCallNotificationCapacity);
  return {std::move(channel.sender),
          Stream::merge_alternating(std::move(client_notifications), std::move(channel.receiver))};
}

std::optional<McpAppCall> McpAppCall::from_resolved(const ResolvedTool& resolved, bool mcp_apps) {
  if (!mcp_apps) return std::nullopt;
  auto uri = get_tool_resource_uri(*resolved.tool);
  if (!uri) return std::nullopt;
  return McpAppCall{resolved.tool_name, resolved.extension->key, std::move(*uri), resolved.tool->meta};
}

Json NuvexMcpAppToolAttachment::to_json() const {
  Json out = Json::object();
  out["toolName"] = tool_name;
  out["toolNameIsActual"] = tool_name_is_actual;
  out["extensionName"] = extension_name;
  out["resourceUri"] = resource_uri;
  if (tool_meta) out["toolMeta"] = *tool_meta;
  if (resource_result) out["resourceResult"] = *resource_result;
  if (read_error) out["readError"] = *read_error;
  return out;
}

void remove_untrusted_mcp_app_meta(mcp::CallToolResult& result) {
  if (!result.meta || !result.meta->is_object()) return;
  Json& meta = *result.meta;
  meta.erase(std::string(kToolUpdateMetaKey));
  if (auto nuvex = meta.find(std::string(kNuvexMetaKey)); nuvex != meta.end() && nuvex->is_object()) {
    nuvex->erase(std::string(kMcpAppMetaKey));
    if (nuvex->empty()) meta.erase(nuvex);
  }
  if (meta.empty()) result.meta.reset();
}

void remove_acp_aware_meta(mcp::CallToolResult& result) {
  if (!result.meta || !result.meta->is_object()) return;
  result.meta->erase(std::string(kAcpAwareMetaKey));
  if (result.meta->empty()) result.meta.reset();
}

void insert_trusted_tool_update_meta(mcp::CallToolResult& result, const NuvexMcpAppToolAttachment& attachment) {
  Json update = Json::object();
  update[std::string(kMcpAppMetaKey)] = attachment.to_json();
  Json meta = result.meta && result.meta->is_object() ? std::move(*result.meta) : Json::object();
  meta[std::string(kToolUpdateMetaKey)] = std::move(update);
  result.meta = std::move(meta);
}

ToolCallOutcome call_resolved(ResolvedCall call) {
  auto called = call.client->call_tool(call.context, call.tool_name, std::move(call.arguments), call.token);
  if (!called) {
    if (called.error().kind == mcp::ServiceError::Kind::Remote)
      return std::unexpected(std::move(called.error().remote));
    return std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, called.error().display(), std::nullopt});
  }
  mcp::CallToolResult result = std::move(*called);

  remove_untrusted_mcp_app_meta(result);
  // Only platform extensions may enable or disable extensions.
  if (!call.platform) {
    (void)ExtensionMutation::take(result);
    remove_acp_aware_meta(result);
  }

  if (call.mcp_app && result.is_error != true) {
    NuvexMcpAppToolAttachment attachment{
        .tool_name = call.mcp_app->tool_name,
        .extension_name = call.mcp_app->extension_name,
        .resource_uri = call.mcp_app->resource_uri,
        .tool_meta = call.mcp_app->tool_meta,
    };
    auto read = call.client->read_resource(call.session_id, call.mcp_app->resource_uri, call.token);
    if (read) {
      attachment.resource_result = mcp::to_json(*read);
    } else {
      attachment.read_error = read.error().display();
    }
    insert_trusted_tool_update_meta(result, attachment);
  }
  return result;
}

}  // namespace nuvex::agents::extension_manager
