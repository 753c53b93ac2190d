#include "core/tools/ext_manager/ext_manager_client.hpp"

#include <fmt/format.h>

#include <expected>
#include <variant>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/record.hpp"
#include "base/task_pool.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/agents/extension_manager/mutation.hpp"
#include "core/session/session_manager.hpp"
#include "core/tools/context.hpp"
#include "core/tools/ext_manager/ext_manager_tool_error.hpp"
#include "json_schema/builder.hpp"
#include "store/config/extension_config.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::tools::ext_manager {

using base::Json;
using ToolOutcome = base::Expected<mcp::CallToolResult, ExtensionManagerToolError>;

namespace {

constexpr std::string_view kInstructions =
    "Extension Management\n"
    "\n"
    "Use these tools to discover, enable, and disable extensions, as well as review resources.\n"
    "\n"
    "Available tools:\n"
    "- search_available_extensions: Find extensions available to enable/disable\n"
    "- manage_extensions: Enable or disable extensions\n"
    "- list_resources: List resources from extensions\n"
    "- read_resource: Read specific resources from extensions\n"
    "\n"
    "When you lack the tools needed to complete a task, use search_available_extensions first\n"
    "to discover what extensions can help.\n"
    "\n"
    "Use manage_extensions to enable or disable specific extensions by name.\n"
    "Use list_resources and read_resource to work with extension data and resources.\n";

constexpr std::string_view kSearchDescription =
    "Searches for additional extensions available to help complete tasks.\n"
    "        Use this tool when you're unable to find a specific feature or functionality you need to complete your "
    "task, or when standard approaches aren't working.\n"
    "        These extensions might provide the exact tools needed to solve your problem.\n"
    "        If you find a relevant one, consider using your tools to enable it.";

constexpr std::string_view kManageDescription =
    "Tool to manage extensions and tools in nuvex context.\n"
    "            Enable or disable extensions to help complete tasks.\n"
    "            Enable or disable an extension by providing the extension name.\n"
    "            ";

constexpr std::string_view kListResourcesDescription =
    "List resources from an extension(s).\n"
    "\n"
    "Resources allow extensions to share data that provide context to LLMs, such as\n"
    "files, database schemas, or application-specific information. This tool lists resources\n"
    "in the provided extension, and returns a list for the user to browse. If no extension\n"
    "is provided, the tool will search all extensions for the resource.\n";

constexpr std::string_view kReadResourceDescription =
    "Read a resource from a specific extension.\n"
    "\n"
    "Resources allow extensions to share data that provide context to LLMs, such as\n"
    "files, database schemas, or application-specific information. You must pass the\n"
    "owning extension as `extension_name`; if you don't know which extension owns a\n"
    "URI, call `list_resources` first \xe2\x80\x94 its output labels each resource with its\n"
    "extension.\n";

mcp::Tool declare(std::string_view name, std::string_view description, Json schema, ToolHints hints) {
  mcp::Tool tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  tool.input_schema = std::move(schema);
  tool.annotations = tool_annotations(hints);
  return tool;
}

// The arguments of `manage_extensions`.
struct ManageExtensionsParams {
  enum class Action { Enable, Disable };
  Action action = Action::Enable;
  std::string extension_name;
};

base::Result<ManageExtensionsParams> read_manage_params(const Json& arguments) {
  if (!arguments.is_object()) return std::unexpected(base::invalid_type(arguments, "struct ManageExtensionsParams"));
  ManageExtensionsParams out;
  auto action = arguments.find("action");
  if (action == arguments.end() || action->is_null()) return std::unexpected(base::missing_field("action"));
  auto action_text = NUVEX_TRY(base::read_string(*action));
  if (action_text == "enable") {
    out.action = ManageExtensionsParams::Action::Enable;
  } else if (action_text == "disable") {
    out.action = ManageExtensionsParams::Action::Disable;
  } else {
    return std::unexpected(base::unknown_variant(action_text, {"enable", "disable"}));
  }
  auto name = arguments.find("extension_name");
  if (name == arguments.end() || name->is_null()) return std::unexpected(base::missing_field("extension_name"));
  out.extension_name = NUVEX_TRY(base::read_string(*name));
  return out;
}

// The entry's own description; a built-in one without it shows its display
// name, else "Built-in extension".
std::string description_of(const config::ExtensionConfig& config) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, config::ExtensionConfig::Builtin>) {
          if (kind.description.empty()) return kind.display_name.value_or("Built-in extension");
        }
        return kind.description;
      },
      config.kind);
}

ToolOutcome search_available_extensions(const ToolCallContext& call) {
  std::vector<std::string> active;
  if (call.extension_lease) {
    for (const auto& extension : call.extension_lease->extensions) {
      auto key = extension->config.key();
      if (!extension_manager::is_hidden_extension(key)) active.push_back("- " + key);
    }
  }
  std::vector<std::string> to_enable;
  for (const auto& entry : config::extensions::get_all_extensions()) {
    if (entry.enabled || extension_manager::is_hidden_extension(entry.config.name())) continue;
    to_enable.push_back(fmt::format("- {} - {}", entry.config.name(), description_of(entry.config)));
  }
  std::string text = to_enable.empty()
                         ? std::string("No extensions available to enable.\n")
                         : fmt::format("Extensions available to enable:\n{}\n", fmt::join(to_enable, "\n"));
  text += "\n";
  text += active.empty() ? std::string("No extensions that can be disabled.\n")
                         : fmt::format("\n\nExtensions available to disable:\n{}\n", fmt::join(active, "\n"));
  return text_result(std::move(text));
}

bool in_lease(const ToolCallContext& call, const std::string& key) {
  if (!call.extension_lease) return false;
  for (const auto& extension : call.extension_lease->extensions)
    if (extension->key == key) return true;
  return false;
}

// `subagent`: whether the caller's session is a subagent's, or why that
// could not be told.
ToolOutcome manage_extensions(const ToolCallContext& call, const std::optional<Json>& arguments,
                              const base::Result<bool>& subagent) {
  using Error = ExtensionManagerToolError;
  if (!arguments) return std::unexpected(Error::missing_parameter("arguments"));
  auto params = read_manage_params(*arguments);
  if (!params) return std::unexpected(Error::bad_arguments(params.error().full_message()));

  if (!subagent)
    return std::unexpected(Error::failed("Failed to get caller session: " + subagent.error().full_message()));
  if (*subagent) return std::unexpected(Error::failed("Subagents cannot manage extensions"));

  const auto& name = params->extension_name;
  const auto key = config::extensions::name_to_key(name);
  std::string message;
  extension_manager::ExtensionMutation mutation;
  if (params->action == ManageExtensionsParams::Action::Disable) {
    if (key == "extensionmanager")
      return std::unexpected(Error::failed(
          "The Extension Manager cannot disable itself. Ask the user to disable it from nuvex settings instead."));
    // Disabling what the session does not run would report a change that
    // never happens.
    if (!in_lease(call, key))
      return std::unexpected(Error::failed(fmt::format("The extension '{}' is not active in this session", name)));
    message = fmt::format("The extension '{}' has been disabled successfully", name);
    mutation = extension_manager::ExtensionMutation::disable(name);
  } else {
    if (!config::extensions::get_extension_by_name(name))
      return std::unexpected(
          Error::failed(fmt::format("Extension '{}' not found. Please check the extension name and try again.", name)));
    message = fmt::format("The extension '{}' has been installed successfully", name);
    mutation = extension_manager::ExtensionMutation::enable(name);
  }
  auto result = text_result(std::move(message));
  mutation.attach(result);
  return result;
}

ToolOutcome list_resources_tool(const ToolCallContext& call, const std::optional<Json>& arguments) {
  using Error = ExtensionManagerToolError;
  const auto& lease = call.extension_lease;
  if (!lease) return std::unexpected(Error::failed("Failed to list resources: no extensions in this call"));
  // The listings are the tool's own; the call's token does not reach them.
  const base::CancellationToken token;
  if (arguments && arguments->is_object()) {
    auto name = arguments->find("extension_name");
    if (name != arguments->end() && name->is_string()) {
      auto listed = lease->list_resources_from_extension(name->get<std::string>(), token);
      if (!listed) return std::unexpected(Error::failed("Failed to list resources: " + listed.error().message));
      mcp::CallToolResult result;
      result.content = std::move(*listed);
      result.is_error = false;
      return result;
    }
  }
  using Listing = extension_manager::McpExpected<std::vector<mcp::Content>>;
  std::vector<base::JoinHandle<Listing>> pending;
  for (const auto& extension : lease->extensions) {
    const auto& info = extension->server_info;
    if (!info || !info->capabilities.is_object() || !info->capabilities.contains("resources")) continue;
    pending.push_back(
        base::spawn([lease, key = extension->key, token] { return lease->list_resources_from_extension(key, token); }));
  }
  mcp::CallToolResult result;
  result.is_error = false;
  for (auto& job : pending) {
    auto listed = job.join();
    if (!listed) {
      base::log::warn("failed to list resources", {{"error", listed.error().message}});
      continue;
    }
    for (auto& content : *listed) result.content.push_back(std::move(content));
  }
  return result;
}

// A required string argument, or the text that says what is wrong with it.
base::Expected<std::string, std::string> string_argument(const std::optional<Json>& arguments, std::string_view key) {
  const Json* value = nullptr;
  if (arguments && arguments->is_object()) {
    auto it = arguments->find(key);
    if (it != arguments->end()) value = &*it;
  }
  if (!value) return std::unexpected(fmt::format("The parameter {} is required", key));
  if (!value->is_string()) return std::unexpected(fmt::format("The parameter {} must be a string", key));
  return value->get<std::string>();
}

ToolOutcome read_resource_tool(const ToolCallContext& call, const std::optional<Json>& arguments) {
  auto fail = [](const std::string& text) {
    return std::unexpected(ExtensionManagerToolError::failed("Failed to read resource: " + text));
  };
  auto uri = string_argument(arguments, "uri");
  if (!uri) return fail(uri.error());
  auto name = string_argument(arguments, "extension_name");
  if (!name) return fail(name.error());

  std::vector<std::string> keys;
  std::shared_ptr<mcp_client::McpClientTrait> client;
  if (const auto& lease = call.extension_lease) {
    const auto key = config::extensions::name_to_key(*name);
    for (const auto& extension : lease->extensions) {
      keys.push_back(extension->key);
      if (extension->key == key && !client) client = extension->client;
    }
  }
  if (!client)
    return fail(
        fmt::format("Extension '{}' not found. Here are the available extensions: {}", *name, fmt::join(keys, ", ")));
  auto read = client->read_resource(call.session_id, *uri, base::CancellationToken{});
  if (!read) return fail("Could not read resource with uri: " + *uri);
  mcp::CallToolResult result;
  result.is_error = false;
  for (const auto& contents : read->contents) {
    if (const auto* text = std::get_if<mcp::TextResourceContents>(&contents))
      result.content.emplace_back(mcp::TextContent{fmt::format("{}\n\n{}", *uri, text->text), {}, {}});
  }
  return result;
}

}  // namespace

std::string ExtensionManagerToolError::display() const {
  switch (kind) {
    case Kind::UnknownTool: return "Unknown tool: " + detail;
    case Kind::MissingParameter: return "Missing required parameter: " + detail;
    case Kind::OperationFailed: return "Extension operation failed: " + detail;
    case Kind::BadArguments: return "Failed to deserialize parameters: " + detail;
  }
  return detail;
}

std::vector<mcp::Tool> extension_manager_tools() {
  namespace js = json_schema;
  std::vector<mcp::Tool> tools;
  tools.push_back(declare(kSearchAvailableExtensions, kSearchDescription,
                          Json{{"type", "object"}, {"required", Json::array()}, {"properties", Json::object()}},
                          {.title = "Discover extensions", .read_only = true}));
  tools.push_back(declare(kManageExtensions, kManageDescription,
                          js::RecordSchema("ManageExtensionsParams")
                              .field("action", js::ref("ManageExtensionAction"))
                              .field("extension_name", js::string())
                              .define("ManageExtensionAction", js::string_enum({"enable", "disable"}))
                              .json(),
                          {.title = "Enable or disable an extension"}));
  tools.push_back(
      declare(kListResources, kListResourcesDescription,
              js::RecordSchema("ListResourcesParams").optional_field("extension_name", js::string().nullable()).json(),
              {.title = "List resources", .read_only = true}));
  tools.push_back(declare(
      kReadResource, kReadResourceDescription,
      js::RecordSchema("ReadResourceParams").field("uri", js::string()).field("extension_name", js::string()).json(),
      {.title = "Read a resource", .read_only = true}));
  return tools;
}

ExtensionManagerClient::ExtensionManagerClient(PlatformExtensionContext context)
    : PlatformClient(
          {.name = "Extension Manager", .title = "Extension Manager", .instructions = std::string(kInstructions)}),
      context_(std::move(context)) {}

base::Result<bool> ExtensionManagerClient::is_subagent(const std::string& session_id) {
  {
    std::lock_guard lock(mu_);
    if (const auto known = subagent_.find(session_id); known != subagent_.end()) return known->second;
  }
  // The manager has read the row of a session whose turn lists the tools.
  std::optional<session::SessionType> type;
  if (const auto manager = context_.extension_manager.lock()) type = manager->known_session_type(session_id);
  if (!type) {
    if (!context_.session_manager) return base::fail("no session store");
    auto session = context_.session_manager->get_session_record(session_id, {});
    if (!session) return std::unexpected(std::move(session).error());
    type = session->session_type;
  }
  const bool subagent = *type == session::SessionType::SubAgent;
  std::lock_guard lock(mu_);
  subagent_.emplace(session_id, subagent);
  return subagent;
}

mcp_client::ServiceResult<mcp::ListToolsResult> ExtensionManagerClient::list_tools(const std::string& session_id,
                                                                                   std::optional<std::string>,
                                                                                   const base::CancellationToken&) {
  const auto subagent = is_subagent(session_id);
  return listing(subagent && !*subagent);
}

mcp_client::ServiceResult<mcp::ListToolsResult> ExtensionManagerClient::list_tools_in_turn(
    const TurnFacts& turn, std::optional<std::string>, const base::CancellationToken&) {
  return listing(!turn.subagent);
}

base::Result<bool> ExtensionManagerClient::is_subagent(const ToolCallContext& context) {
  if (context.turn && context.turn->session_id == context.session_id) return context.turn->subagent;
  return is_subagent(context.session_id);
}

mcp::ListToolsResult ExtensionManagerClient::listing(bool can_manage) {
  mcp::ListToolsResult result;
  for (auto& tool : extension_manager_tools()) {
    if (tool.name == kManageExtensions && !can_manage) continue;
    result.tools.push_back(std::move(tool));
  }
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> ExtensionManagerClient::call_tool(const ToolCallContext& context,
                                                                                 const std::string& name,
                                                                                 std::optional<Json> arguments,
                                                                                 const base::CancellationToken&) {
  ToolOutcome outcome = std::unexpected(ExtensionManagerToolError::unknown_tool(name));
  if (name == kSearchAvailableExtensions) {
    outcome = search_available_extensions(context);
  } else if (name == kManageExtensions) {
    outcome = manage_extensions(context, arguments, is_subagent(context));
  } else if (name == kListResources) {
    outcome = list_resources_tool(context, arguments);
  } else if (name == kReadResource) {
    outcome = read_resource_tool(context, arguments);
  }
  if (!outcome) return error_result(outcome.error().display());
  return std::move(*outcome);
}

}  // namespace nuvex::tools::ext_manager
