#include "core/execution/orchestrator/orchestrator_client.hpp"

#include <utility>

#include "base/log.hpp"
#include "core/plugins/mcp_servers.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_manager.hpp"
#include "json_schema/builder.hpp"
#include "store/config/config.hpp"

namespace nuvex::execution::orchestrator {

namespace {

namespace js = json_schema;
using base::Json;

constexpr std::string_view kInstructions =
    "Manage agent sessions: list, view, start, send messages, and interrupt agents.";

Json list_sessions_schema() {
  return js::RecordSchema("ListSessionsParams")
      .optional_field("session_type", js::string().nullable().describe(
                                          "Filter by session type: \"user\", \"sub_agent\", \"scheduled\", \"hidden\", "
                                          "\"terminal\", \"gateway\".\nIf omitted, returns all session types."))
      .optional_field("last_n", js::integer().nullable().format("uint").minimum(0).describe(
                                    "Maximum number of sessions to return (most recent first). Defaults to 10."))
      .json();
}

Json view_session_schema() {
  return js::RecordSchema("ViewSessionParams")
      .field("session_id", js::string().describe("The session ID to inspect"))
      .optional_field("mode", js::string().nullable().describe(
                                  "How to view the conversation: \"first_last\" returns the first and last message,\n"
                                  "\"summarize\" calls the LLM to produce a summary. If omitted, returns first and "
                                  "last."))
      .json();
}

Json start_agent_schema() {
  return js::RecordSchema("StartAgentParams")
      .field("working_dir", js::string().describe("Working directory for the new agent session"))
      .optional_field("name", js::string().nullable().describe("Human-readable name for the session"))
      .json();
}

Json send_message_schema() {
  return js::RecordSchema("SendMessageParams")
      .field("session_id", js::string().describe("The session ID of the agent to send a message to"))
      .field("message", js::string().describe("The message text to send"))
      .json();
}

Json interrupt_agent_schema() {
  return js::RecordSchema("InterruptAgentParams")
      .field("session_id", js::string().describe("The session ID of the agent to interrupt"))
      .json();
}

mcp::Tool tool(std::string name, std::string description, Json schema) {
  if (!schema.contains("properties")) schema["properties"] = Json::object();
  mcp::Tool out;
  out.name = std::move(name);
  out.description = std::move(description);
  out.input_schema = std::move(schema);
  return out;
}

}  // namespace

base::Expected<std::string, std::string> extract_string(const Json& arguments, std::string_view key) {
  if (arguments.is_object())
    if (const auto it = arguments.find(key); it != arguments.end() && it->is_string()) return it->get<std::string>();
  return std::unexpected("Missing or invalid '" + std::string(key) + "'");
}

std::vector<config::ExtensionConfig> extensions_for_other_agent(const session::Session& caller) {
  auto extensions =
      session::EnabledExtensionsState::extensions_or_default(caller.extension_data, config::Config::global());
  // A stored list may still name a server of a project's plugin from when
  // the project was trusted; an agent started from it (an external agent
  // runs the servers itself) must not start one the user no longer trusts.
  std::erase_if(extensions, [](const config::ExtensionConfig& extension) {
    auto refusal = plugins::untrusted_plugin_server_refusal(extension);
    if (refusal) base::log::warn(*refusal);
    return refusal.has_value();
  });
  return extensions;
}

OrchestratorClient::OrchestratorClient(PlatformExtensionContext context)
    : PlatformClient(tools::ServerIdentity{
          .name = std::string(kExtensionName), .title = "Orchestrator", .instructions = std::string(kInstructions)}),
      context_(std::move(context)) {}

mcp_client::ServiceResult<mcp::ListToolsResult> OrchestratorClient::list_tools(const std::string& session_id,
                                                                               std::optional<std::string>,
                                                                               const base::CancellationToken&) {
  mcp::ListToolsResult result;
  result.tools.push_back(tool("list_sessions",
                              "List agent sessions with their status (loaded, busy, idle). Returns the most recent 10 "
                              "by default. Optionally filter by session type.",
                              list_sessions_schema()));
  result.tools.push_back(tool("view_session",
                              "View a session's details and conversation. Mode 'first_last' (default) returns the "
                              "first and last message. Mode 'summarize' calls the LLM to produce a conversation "
                              "summary.",
                              view_session_schema()));
  if (authorize_start_agent(session_id))
    result.tools.push_back(tool("start_agent",
                                "Start a new agent session with its own working directory. Inherits the current "
                                "provider and model. Returns a session_id for future interaction.",
                                start_agent_schema()));
  result.tools.push_back(tool("send_message",
                              "Send a message to an existing agent session and get the response. Returns an error if "
                              "the agent is currently busy.",
                              send_message_schema()));
  result.tools.push_back(
      tool("interrupt_agent", "Interrupt a busy agent by cancelling its current operation.", interrupt_agent_schema()));
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> OrchestratorClient::call_tool(const ToolCallContext& context,
                                                                             const std::string& name,
                                                                             std::optional<Json> arguments,
                                                                             const base::CancellationToken& token) {
  const std::string& caller = context.session_id;
  HandlerResult outcome = [&]() -> HandlerResult {
    if (name == "list_sessions") return handle_list_sessions(arguments);
    if (name == "view_session") return handle_view_session(caller, arguments);
    if (name == "start_agent") return handle_start_agent(caller, arguments);
    if (name == "send_message") return handle_send_message(caller, arguments, token);
    if (name == "interrupt_agent") return handle_interrupt_agent(arguments);
    return std::unexpected("Unknown tool: " + name);
  }();
  if (!outcome) return tools::error_result("Error: " + outcome.error());
  return tools::text_result(std::move(*outcome));
}

base::Expected<session::Session, std::string> OrchestratorClient::caller_session(std::string_view session_id) const {
  if (!context_.session_manager) return std::unexpected("Failed to get caller session: no session store");
  auto session = context_.session_manager->get_session(session_id, false, {});
  if (!session) return std::unexpected("Failed to get caller session: " + session.error().message());
  return std::move(*session);
}

base::Expected<std::shared_ptr<provider_types::Provider>, std::string> OrchestratorClient::get_provider() const {
  auto provider = context_.provider ? context_.provider->get() : nullptr;
  if (!provider) return std::unexpected("Provider not available");
  return provider;
}

base::Expected<std::shared_ptr<AgentManager>, std::string> OrchestratorClient::get_agent_manager() {
  auto manager = AgentManager::instance();
  if (!manager) return std::unexpected("Failed to get agent manager: " + manager.error().message());
  return std::move(*manager);
}

base::Expected<void, std::string> OrchestratorClient::authorize_start_agent(std::string_view session_id) const {
  auto caller = caller_session(session_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (caller->session_type == session::SessionType::SubAgent)
    return std::unexpected("Delegated tasks cannot start agent sessions");
  return {};
}

std::shared_ptr<mcp_client::McpClientTrait> make_client(const PlatformExtensionContext& context) {
  return std::make_shared<OrchestratorClient>(context);
}

}  // namespace nuvex::execution::orchestrator
