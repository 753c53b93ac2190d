#pragma once

// A lease: the fixed snapshot of the extensions that serve one session and
// working directory, through which one turn lists tools, prompts, resources
// and instructions and calls tools. The extensions of a lease never change;
// one that the manager restarts or removes meanwhile stays usable through
// the lease until the lease is dropped.
//
// Threading: every operation may run on any thread, several at once. The
// tool catalog is built once, by the first caller that needs it; concurrent
// first callers wait for that build and share it. No lock is held while a
// server is asked, except the catalog cell's during its one build.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "core/action_required/action_required_manager.hpp"
#include "core/agents/extension/extension_info.hpp"
#include "core/agents/extension_manager/extension.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/agents/tool_call_context.hpp"
#include "mcp_sdk/notification.hpp"
#include "mcp_sdk/results.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::agents::extension_manager {

struct LeaseId {
  std::uint64_t value = 0;
  // From one process-wide counter starting at 1.
  static LeaseId next();
  bool operator==(const LeaseId&) const = default;
};

// One tool offered to the model. `tool` points into the owning extension's
// cached list, which is immutable, so entries are cheap to build.
struct CatalogEntry {
  std::string tool_name;                  // the name the tool's server knows
  std::shared_ptr<const mcp::Tool> tool;  // the exposed record
  std::shared_ptr<Extension> extension;
};

// The tools of a lease under their exposed names, extensions in key order,
// each extension's tools in its server's order.
class ToolCatalog {
 public:
  ToolCatalog() = default;

  // Exact, case-sensitive.
  const CatalogEntry* get(std::string_view exposed_name) const;
  const std::vector<CatalogEntry>& entries() const { return entries_; }

  // Appends unless the exposed name is taken; false when it was.
  bool insert(CatalogEntry entry);
  void reserve(std::size_t entries);

 private:
  std::vector<CatalogEntry> entries_;
  // Keyed by the names of the records the entries hold, which never change.
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Filled once by the first use of a lease's tools; copies of a lease share it.
struct ToolCatalogCell {
  std::mutex mu;
  std::shared_ptr<const ToolCatalog> catalog;
};

// Options of one tool call, as the tool dispatch gives them.
struct CallRequest {
  std::optional<std::string> tool_call_request_id{};
  std::optional<std::string> container{};
  std::optional<ToolCallNotificationEmitter> notification_emitter{};
  // Copied into the call context unchanged; the tool dispatch leaves it false.
  bool from_app_client = false;
  // Copied into the call context unchanged.
  bool foreground_subagents = false;

  CallRequest with_container(std::optional<std::string> c) && {
    container = std::move(c);
    return std::move(*this);
  }
};

// The catalog entry found for a call.
struct ResolvedTool {
  std::shared_ptr<Extension> extension;
  std::string tool_name;                  // on its server
  std::shared_ptr<const mcp::Tool> tool;  // the exposed record
};

using McpResult = base::Expected<void, mcp::ErrorData>;
template <class T>
using McpExpected = base::Expected<T, mcp::ErrorData>;

struct ExtensionLease {
  // Takes the next lease id; sorts `extensions` by key.
  ExtensionLease(std::string session_id, std::optional<std::filesystem::path> working_dir,
                 std::vector<std::shared_ptr<Extension>> extensions,
                 std::shared_ptr<action_required::ActionRequiredManager> action_required, bool mcp_apps);

  LeaseId id;
  std::string session_id;
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::shared_ptr<Extension>> extensions;  // sorted by key, byte order
  std::shared_ptr<action_required::ActionRequiredManager> action_required;
  std::shared_ptr<ToolCatalogCell> catalog = std::make_shared<ToolCatalogCell>();
  // The client driving the agent shows MCP-app interfaces.
  bool mcp_apps = false;
  // The facts of the turn the lease serves (of this session), handed to the
  // extensions' listings, instructions and calls; null outside a turn.
  std::shared_ptr<const TurnFacts> turn;

  // ---- Tools, prompts, resources and instructions ----

  // Built on first use (every extension's public tools listed at the same
  // time), the same catalog afterwards. Never fails: an extension whose
  // listing fails offers what it listed before the failure.
  std::shared_ptr<const ToolCatalog> tool_catalog() const;
  // Exposed records in catalog order.
  std::vector<mcp::Tool> tools() const;
  // Those of the extension with the key of `extension_name`, and all others.
  std::vector<mcp::Tool> tools_for(std::string_view extension_name) const;
  std::vector<mcp::Tool> tools_excluding(std::string_view extension_name) const;
  // The records of `tools()` (or of `tools_for` when a name is given) in the
  // same order, shared with the extension's cached list instead of copied:
  // for answers that only read them.
  std::vector<std::shared_ptr<const mcp::Tool>> shared_tools(
      std::optional<std::string_view> extension_name = std::nullopt) const;

  // -32602 "Extension <name> is not valid" when no extension has the key.
  McpExpected<std::shared_ptr<mcp_client::McpClientTrait>> client(std::string_view extension_name) const;
  // One entry per extension, "{{WORKING_DIR}}" filled in.
  std::vector<extension::ExtensionInfo> instructions() const;
  // The context texts of the platform extensions, in lease order.
  std::vector<std::string> moim() const;
  // First page of each extension's prompts, by key; failing extensions are
  // left out.
  std::map<std::string, std::vector<mcp::Prompt>> list_prompts(const base::CancellationToken& token) const;
  base::Result<mcp::GetPromptResult> get_prompt(std::string_view extension_name, const std::string& prompt_name,
                                                const base::Json& arguments,
                                                const base::CancellationToken& token) const;
  McpExpected<mcp::ReadResourceResult> read_resource(const std::string& uri, std::string_view extension_name,
                                                     const base::CancellationToken& token) const;
  // One text block, one line per resource.
  McpExpected<std::vector<mcp::Content>> list_resources_from_extension(std::string_view extension_name,
                                                                       const base::CancellationToken& token) const;
  // The first page, exactly as the server lists it.
  McpExpected<std::vector<mcp::Tool>> list_tools_from_extension(std::string_view extension_name,
                                                                const base::CancellationToken& token) const;

  // ---- Tool calls ----

  // The catalog entry for `name` (mangled spellings repaired); restricted to
  // one extension's tools visible to apps when `extension_name` is given.
  McpExpected<ResolvedTool> resolve_tool(std::string_view name,
                                         std::optional<std::string_view> extension_name = std::nullopt) const;

  // Prepares one call and returns at once: the action-required stream is
  // registered and the server's notifications subscribed, but nothing is
  // sent until the result is run.
  McpExpected<ToolCallResult> call(mcp::CallToolRequestParams params, CallRequest request,
                                   base::CancellationToken token) const;
  // A call on behalf of an MCP app the client shows: only a tool of
  // `extension_name` that is visible to apps, with no request id, no channel
  // for questions to the user and no notification stream (an app call's
  // server notifications have nowhere to go).
  McpExpected<ToolCallResult> call_for_app(mcp::CallToolRequestParams params, CallRequest request,
                                           std::string_view extension_name, base::CancellationToken token) const;

  // The emitter for the call context and the call's notification stream:
  // the client's notifications alone when the request brings its own emitter
  // or has no request id, else those merged fairly with a new channel of 32
  // whose sender is the returned emitter.
  static std::pair<std::optional<ToolCallNotificationEmitter>, base::Stream<mcp::ServerNotification>>
  notifications_for_call(base::Receiver<mcp::ServerNotification> client_notifications,
                         std::optional<ToolCallNotificationEmitter> request_emitter,
                         const std::optional<std::string>& tool_call_request_id);
};

// The "nuvex_extension" member of the tool's `_meta` when it is a string.
std::optional<std::string> get_tool_owner(const mcp::Tool& tool);
// The owner's key equals the key of `extension_name`.
bool is_tool_owned_by_extension(const mcp::Tool& tool, std::string_view extension_name);
// The input schema's property names in byte order.
std::vector<std::string> get_parameter_names(const mcp::Tool& tool);
// `_meta.ui.resourceUri` when it is a string.
std::optional<std::string> get_tool_resource_uri(const mcp::Tool& tool);

}  // namespace nuvex::agents::extension_manager
