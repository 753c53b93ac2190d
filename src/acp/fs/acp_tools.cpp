#include "acp/fs/acp_tools.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acp/tool_calls/carried_update.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "core/tools/developer/developer_client.hpp"
#include "core/tools/developer/edit.hpp"
#include "core/tools/platform_client.hpp"

namespace nuvex::acp::fs {

namespace {

using base::Json;
using tools::developer::DeveloperClient;
using tools::developer::FileEditParams;
using tools::developer::FileReadParams;
using tools::developer::FileWriteParams;
using tools::developer::ShellParams;

mcp::ServiceError internal_mcp_error(std::string message) {
  mcp::ServiceError error{mcp::ServiceError::Kind::Remote};
  error.remote = mcp::ErrorData{mcp::kInternalErrorCode, std::move(message), std::nullopt};
  return error;
}

mcp::CallToolResult success(std::string text) { return tools::text_result(std::move(text)); }

tool_calls::ToolCallUpdateFields located(acp_sdk::ToolKind kind, std::string path,
                                         std::optional<std::uint32_t> line = {}) {
  tool_calls::ToolCallUpdateFields update;
  update.kind = kind;
  update.locations = std::vector<acp_sdk::ToolCallLocation>{{std::move(path), line, std::nullopt}};
  return update;
}

tool_calls::ToolCallUpdateFields with_content(acp_sdk::ToolCallContent content) {
  tool_calls::ToolCallUpdateFields update;
  update.content = std::vector<acp_sdk::ToolCallContent>{std::move(content)};
  return update;
}

bool timed_out(const jsonrpc::CallError& error) {
  return error.kind == jsonrpc::CallError::Kind::Closed && error.detail == "timed out";
}

// A deadline `seconds` from now; none when the clock cannot hold it.
base::Deadline deadline_in_seconds(std::uint64_t seconds) {
  return base::deadline_after(std::chrono::duration<std::uint64_t>(seconds));
}

}  // namespace

mcp::CallToolResult error_result(std::string text) { return tools::error_result(std::move(text)); }

std::string describe_call_error(const jsonrpc::CallError& error) {
  jsonrpc::ErrorObject shown = error.remote;
  if (error.kind != jsonrpc::CallError::Kind::Remote) {
    std::string why = error.detail;
    if (why.empty()) why = error.kind == jsonrpc::CallError::Kind::Cancelled ? "cancelled" : "connection closed";
    shown = jsonrpc::ErrorObject{jsonrpc::kInternalError, "Internal error", Json(why)};
  }
  return fmt::format("Error {{ code: {}, message: {}, data: {} }}", shown.code, base::debug_quoted(shown.message),
                     shown.data ? "Some(" + base::to_compact(*shown.data) + ")" : std::string("None"));
}

base::Expected<std::string, std::string> acp_read_text_file(const acp_sdk::ClientConnection& connection,
                                                            const std::string& session_id, const std::string& path,
                                                            std::optional<std::uint32_t> line,
                                                            std::optional<std::uint32_t> limit) {
  auto answer = connection.read_text_file({session_id, path, line, limit, std::nullopt});
  if (!answer) return std::unexpected(describe_call_error(answer.error()));
  return std::move(answer->content);
}

base::Expected<void, std::string> acp_write_text_file(const acp_sdk::ClientConnection& connection,
                                                      const std::string& session_id, const std::string& path,
                                                      const std::string& content) {
  auto answer = connection.write_text_file({session_id, path, content, std::nullopt});
  if (!answer) return std::unexpected(describe_call_error(answer.error()));
  return {};
}

acp_sdk::CreateTerminalRequest create_terminal_request(const std::string& session_id, const ShellParams& params,
                                                       const ToolCallContext& context) {
  acp_sdk::CreateTerminalRequest request;
  request.session_id = session_id;
  request.command = params.command;
  request.env.push_back({"AGENT_SESSION_ID", context.session_id, std::nullopt});
  if (context.working_dir) request.cwd = context.working_dir->string();
  request.output_byte_limit = kTerminalOutputByteLimit;
  return request;
}

mcp::Tool read_tool() {
  mcp::Tool tool;
  tool.name = "read";
  tool.description = "Read a text file from disk.";
  tool.input_schema = FileReadParams::schema();
  tool.annotations = tools::tool_annotations({"Read", true, false, false, false});
  return tool;
}

AcpTools::AcpTools(std::shared_ptr<mcp_client::McpClientTrait> inner, std::string session_id,
                   acp_sdk::ClientConnection connection, ClientToolCapabilities capabilities)
    : ForwardingMcpClient(std::move(inner)),
      session_id_(std::make_shared<const std::string>(std::move(session_id))),
      notifier_{connection, session_id_},
      connection_(std::move(connection)),
      capabilities_(capabilities) {}

mcp_client::ServiceResult<mcp::ListToolsResult> AcpTools::list_tools(const std::string& session_id,
                                                                     std::optional<std::string> cursor,
                                                                     const base::CancellationToken& token) {
  auto listed = ForwardingMcpClient::list_tools(session_id, std::move(cursor), token);
  if (!listed) return listed;
  if (capabilities_.can_read_files) listed->tools.insert(listed->tools.begin(), read_tool());
  return listed;
}

mcp_client::ServiceResult<mcp::CallToolResult> AcpTools::call_tool(const ToolCallContext& context,
                                                                   const std::string& name,
                                                                   std::optional<Json> arguments,
                                                                   const base::CancellationToken& token) {
  if (name == "read" && capabilities_.can_read_files)
    return tool_calls::AcpAwareToolMeta::with_acp_aware_meta(acp_read(context, arguments, token));
  if (name == "write" && capabilities_.can_write_files)
    return tool_calls::AcpAwareToolMeta::with_acp_aware_meta(acp_write(context, arguments, token));
  if (name == "edit" && capabilities_.can_read_files && capabilities_.can_write_files)
    return tool_calls::AcpAwareToolMeta::with_acp_aware_meta(acp_edit(context, arguments, token));
  if (name == "shell" && capabilities_.has_terminals) {
    auto result = acp_shell(context, arguments, token);
    if (!result) return result;
    return tool_calls::AcpAwareToolMeta::with_acp_aware_meta(std::move(*result));
  }
  return ForwardingMcpClient::call_tool(context, name, std::move(arguments), token);
}

void AcpTools::update_tool_call(const ToolCallContext& context, tool_calls::ToolCallUpdateFields fields,
                                const base::CancellationToken& token) const {
  if (!context.tool_call_request_id) return;
  auto update = tool_calls::make_tool_call_update(*context.tool_call_request_id, std::move(fields));
  // Inside a turn the update rides with the call's notifications, so the
  // turn sends it after the call's own tool_call; sent straight from here it
  // could overtake it. The turn sends it from its own thread, so the call
  // waits for that: its next request to the client must not overtake the
  // update either.
  if (context.notification_emitter) {
    const tool_calls::CarriedUpdate carried(update);
    if (!context.notification_emitter->send(carried.notification(), token)) {
      base::log::debug("tool call update dropped: the turn has stopped reading the call's notifications");
      return;
    }
    if (!carried.wait_sent(token, base::deadline_after(tool_calls::kCarriedUpdateWait)) && !token.is_cancelled())
      base::log::warn("the turn did not send a tool call update in time; the call goes on without waiting for it");
    return;
  }
  auto sent = notifier_.send(std::move(update));
  if (!sent) base::log::error("error updating tool call with client: " + describe_call_error(sent.error()));
}

// ---- shell ----

void AcpTools::kill_terminal(const std::string& terminal_id, const base::CancellationToken& token,
                             base::Deadline deadline) const {
  auto killed = connection_.kill_terminal({*session_id_, terminal_id, std::nullopt}, token, deadline);
  if (!killed) base::log::error("failed to kill terminal: " + describe_call_error(killed.error()));
}

void AcpTools::release_terminal(const std::string& terminal_id, base::Deadline deadline) const {
  auto released = connection_.release_terminal({*session_id_, terminal_id, std::nullopt}, {}, deadline);
  if (!released) base::log::error("failed to release terminal: " + describe_call_error(released.error()));
}

base::Expected<AcpTools::TerminalRun, std::string> AcpTools::run_terminal_to_completion(
    const std::string& terminal_id, std::optional<std::uint64_t> timeout_secs,
    const base::CancellationToken& token) const {
  // A cancelled turn must not leave the command running in the client.
  auto abandon = [&] {
    kill_terminal(terminal_id, {}, base::deadline_after(kCancelCleanupTimeout));
    return std::unexpected(std::string("the shell call was cancelled"));
  };
  const bool limited = timeout_secs && *timeout_secs != 0;
  const base::Deadline deadline = limited ? deadline_in_seconds(*timeout_secs) : std::nullopt;

  TerminalRun run;
  auto waited = connection_.wait_for_terminal_exit({*session_id_, terminal_id, std::nullopt}, token, deadline);
  if (!waited) {
    if (token.is_cancelled()) return abandon();
    if (!(deadline && timed_out(waited.error())))
      return std::unexpected("failed to wait for terminal exit: " + describe_call_error(waited.error()));
    kill_terminal(terminal_id, token, std::nullopt);
    run.killed = true;
  }

  auto output = connection_.terminal_output({*session_id_, terminal_id, std::nullopt}, token);
  if (!output) {
    if (token.is_cancelled()) return abandon();
    return std::unexpected("failed to get terminal output: " + describe_call_error(output.error()));
  }
  run.output = std::move(*output);
  if (run.killed) run.output.output += fmt::format("\n\nCommand timed out after {} seconds", *timeout_secs);
  return run;
}

mcp_client::ServiceResult<mcp::CallToolResult> AcpTools::acp_shell(const ToolCallContext& context,
                                                                   const std::optional<Json>& arguments,
                                                                   const base::CancellationToken& token) const {
  auto params = DeveloperClient::parse_args<ShellParams>(arguments);
  if (!params) return error_result("Error: " + params.error());

  tool_calls::ToolCallUpdateFields executing;
  executing.kind = acp_sdk::ToolKind::Execute;
  update_tool_call(context, std::move(executing), token);
  // Cancelled while the update was on its way: a terminal made now would
  // be left to the client, as nobody waits for its command any more.
  if (token.is_cancelled()) return std::unexpected(internal_mcp_error("the shell call was cancelled"));

  auto created = connection_.create_terminal(create_terminal_request(*session_id_, *params, context), token);
  if (!created)
    return std::unexpected(internal_mcp_error("failed to create terminal: " + describe_call_error(created.error())));
  const std::string terminal_id = created->terminal_id;
  update_tool_call(context, with_content(acp_sdk::ToolCallTerminal{terminal_id, std::nullopt}), token);

  auto run = run_terminal_to_completion(terminal_id, params->timeout_secs, token);
  release_terminal(terminal_id, token.is_cancelled() ? base::deadline_after(kCancelCleanupTimeout) : std::nullopt);
  if (!run) return std::unexpected(internal_mcp_error(std::move(run.error())));

  std::uint32_t exit_code = 0;
  if (run->output.exit_status && run->output.exit_status->exit_code) exit_code = *run->output.exit_status->exit_code;
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{fmt::format("exit code: {}", exit_code), std::nullopt, std::nullopt});
  result.content.emplace_back(mcp::TextContent{std::move(run->output.output), std::nullopt, std::nullopt});
  result.is_error = exit_code != 0;
  return result;
}

// ---- files ----

mcp::CallToolResult AcpTools::acp_read(const ToolCallContext& context, const std::optional<Json>& arguments,
                                       const base::CancellationToken& token) const {
  auto params = DeveloperClient::parse_args<FileReadParams>(arguments);
  if (!params) return error_result("Error: " + params.error());
  const std::string path = tools::developer::resolve_path(params->path, context.working_dir).string();
  update_tool_call(context, located(acp_sdk::ToolKind::Read, path, params->line), token);
  auto content = acp_read_text_file(connection_, *session_id_, path, params->line, params->limit);
  if (!content) return error_result("Failed to read " + params->path + ": " + content.error());
  return success(std::move(*content));
}

mcp::CallToolResult AcpTools::acp_write(const ToolCallContext& context, const std::optional<Json>& arguments,
                                        const base::CancellationToken& token) const {
  auto params = DeveloperClient::parse_args<FileWriteParams>(arguments);
  if (!params) return error_result("Error: " + params.error());
  const std::filesystem::path resolved = tools::developer::resolve_path(params->path, context.working_dir);
  const std::string path = resolved.string();
  std::error_code ec;
  const bool existed = std::filesystem::exists(resolved, ec);
  update_tool_call(context, located(acp_sdk::ToolKind::Edit, path), token);
  auto written = acp_write_text_file(connection_, *session_id_, path, params->content);
  if (!written) return error_result("Failed to write " + params->path + ": " + written.error());
  update_tool_call(context, with_content(acp_sdk::Diff{path, std::nullopt, params->content, std::nullopt}), token);
  return success(fmt::format("{} {} ({} lines)", existed ? "Wrote" : "Created", params->path,
                             tools::developer::count_lines(params->content)));
}

mcp::CallToolResult AcpTools::acp_edit(const ToolCallContext& context, const std::optional<Json>& arguments,
                                       const base::CancellationToken& token) const {
  auto params = DeveloperClient::parse_args<FileEditParams>(arguments);
  if (!params) return error_result("Error: " + params.error());
  const std::string path = tools::developer::resolve_path(params->path, context.working_dir).string();
  update_tool_call(context, located(acp_sdk::ToolKind::Edit, path), token);
  auto before = acp_read_text_file(connection_, *session_id_, path, std::nullopt, std::nullopt);
  if (!before) return error_result("Failed to read " + params->path + ": " + before.error());
  auto after = tools::developer::string_replace(*before, params->before, params->after);
  if (!after) return error_result(std::move(after.error()));
  auto written = acp_write_text_file(connection_, *session_id_, path, *after);
  if (!written) return error_result("Failed to write " + params->path + ": " + written.error());
  update_tool_call(context, with_content(acp_sdk::Diff{path, *before, *after, std::nullopt}), token);
  return success(fmt::format("Edited {} ({} lines -> {} lines)", params->path,
                             tools::developer::count_lines(params->before),
                             tools::developer::count_lines(params->after)));
}

void install_acp_tools(agents::Agent& agent, const acp_sdk::ClientConnection& connection, const std::string& session_id,
                       ClientToolCapabilities capabilities, bool login_path_probe) {
  if (!capabilities.any()) return;
  const auto& extensions = agent.extensions();
  if (!extensions || !extensions->is_extension_enabled("developer")) return;
  std::optional<config::ExtensionConfig> developer;
  for (auto& config : extensions->get_extension_configs())
    if (config::extensions::name_to_key(config.name()) == config::extensions::name_to_key("developer"))
      developer = std::move(config);
  if (!developer) return;
  agents::extension_manager::PlatformExtensionContext context{agent.provider_slot(), agent.sessions(), extensions,
                                                              nullptr, login_path_probe};
  auto inner = DeveloperClient::create(std::move(context));
  if (!inner) {
    base::log::warn("Failed to start the developer extension for the client's tools: " + inner.error().message());
    return;
  }
  extensions->add_client(*developer,
                         std::make_shared<AcpTools>(std::move(*inner), session_id, connection, capabilities));
}

}  // namespace nuvex::acp::fs
