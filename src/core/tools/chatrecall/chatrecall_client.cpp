#include "core/tools/chatrecall/chatrecall_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/time.hpp"
#include "core/session/session_manager.hpp"
#include "core/tools/chatrecall/recall_text.hpp"
#include "core/tools/context.hpp"
#include "json_schema/builder.hpp"

namespace nuvex::tools::chatrecall {

namespace {

using base::Json;
using session::SessionType;

constexpr std::uint64_t kDefaultLimit = 10;
constexpr std::uint64_t kMaxLimit = 50;

constexpr std::string_view kInstructions =
    "Chat Recall\n"
    "\n"
    "Search past conversations and load session summaries when the user expects some memory or context.\n"
    "\n"
    "Two modes:\n"
    "- Search mode: Use query with keywords/synonyms to find relevant messages\n"
    "- Load mode: Use session_id to get first and last messages of a specific session\n";

constexpr std::string_view kDescription =
    "Search past chat or load session summaries. Use when it is clear user expects some memory or context.\n"
    "\n"
    "search mode (query): Use multiple keywords/synonyms. Returns messages grouped by session, ordered by recency. "
    "Supports date filters.\n"
    "load mode (session_id): Returns first/last 3 messages of a session.\n";

Json input_schema() {
  namespace js = json_schema;
  return js::RecordSchema("ChatRecallParams")
      .optional_field("query", js::string().nullable().describe(
                                   "Search keywords. Use multiple related terms/synonyms (e.g., 'database postgres "
                                   "sql'). Mutually exclusive with session_id."))
      .optional_field("session_id",
                      js::string().nullable().describe(
                          "Session ID to load. Returns first/last 3 messages. Mutually exclusive with query."))
      .optional_field("limit", js::integer().nullable().format("int64").describe(
                                   "Max results (default: 10, max: 50). Search mode only."))
      .optional_field("after_date", js::string().nullable().describe(
                                        "ISO 8601 date (e.g., '2025-10-01T00:00:00Z'). Search mode only."))
      .optional_field("before_date", js::string().nullable().describe(
                                         "ISO 8601 date (e.g., '2025-10-15T23:59:59Z'). Search mode only."))
      .json();
}

const std::string* string_member(const Json& arguments, const char* key) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A signed 64-bit integer taken as an unsigned count (so a negative one is
// huge), capped; anything else is the default.
std::uint64_t read_limit(const Json& arguments) {
  std::uint64_t limit = kDefaultLimit;
  if (auto it = arguments.find("limit"); it != arguments.end()) {
    if (it->is_number_unsigned()) {
      auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) limit = value;
    } else if (it->is_number_integer()) {
      limit = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  return std::min(limit, kMaxLimit);
}

std::optional<session::TimePoint> read_date(const Json& arguments, const char* key) {
  const auto* text = string_member(arguments, key);
  if (!text) return std::nullopt;
  auto parsed = base::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// An answer that reports an empty outcome: no audience.
std::vector<mcp::Content> plain(std::string text) {
  return {mcp::TextContent{std::move(text), std::nullopt, std::nullopt}};
}

// The calling session, when it can be read.
std::optional<session::Session> read_caller(const session::SessionManager& sessions, const std::string& caller_id,
                                            const base::CancellationToken& token) {
  auto caller = sessions.get_session_record(caller_id, token);
  if (!caller) return std::nullopt;
  return std::move(*caller);
}

// What a gateway caller may load: itself, or a gateway session of its folder.
bool gateway_may_see(const session::Session& caller, const session::Session& target) {
  return target.id == caller.id ||
         (target.session_type == SessionType::Gateway && target.working_dir == caller.working_dir);
}

}  // namespace

ChatRecallClient::ChatRecallClient(PlatformExtensionContext context)
    : PlatformClient(ServerIdentity{
          .name = std::string(kExtensionName), .title = "Chat Recall", .instructions = std::string(kInstructions)}),
      context_(std::move(context)) {}

mcp::Tool ChatRecallClient::tool() {
  mcp::Tool tool;
  tool.name = std::string(kExtensionName);
  tool.description = std::string(kDescription);
  tool.input_schema = input_schema();
  tool.annotations = tool_annotations(ToolHints{.title = "Recall past conversations",
                                                .read_only = true,
                                                .destructive = false,
                                                .idempotent = true,
                                                .open_world = false});
  return tool;
}

mcp_client::ServiceResult<mcp::ListToolsResult> ChatRecallClient::list_tools(const std::string&,
                                                                             std::optional<std::string>,
                                                                             const base::CancellationToken&) {
  mcp::ListToolsResult result;
  result.tools.push_back(tool());
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> ChatRecallClient::call_tool(const ToolCallContext& context,
                                                                           const std::string& name,
                                                                           std::optional<base::Json> arguments,
                                                                           const base::CancellationToken& token) {
  auto answer = handle_chatrecall(context, name, arguments, token);
  if (!answer) return error_result("Error: " + answer.error());
  mcp::CallToolResult result;
  result.content = std::move(*answer);
  result.is_error = false;
  return result;
}

HandlerResult ChatRecallClient::handle_chatrecall(const ToolCallContext& context, const std::string& name,
                                                  const std::optional<base::Json>& arguments,
                                                  const base::CancellationToken& token) const {
  if (name != kExtensionName) return std::unexpected("Unknown tool: " + name);
  if (!arguments) return std::unexpected("Missing arguments");
  if (const auto* session_id = string_member(*arguments, "session_id")) {
    return load(context.session_id, *session_id, token);
  }
  if (const auto* query = string_member(*arguments, "query")) {
    return search(context.session_id, *query, *arguments, token);
  }
  return std::unexpected("Missing required parameter: query or session_id");
}

HandlerResult ChatRecallClient::load(const std::string& caller_id, const std::string& session_id,
                                     const base::CancellationToken& token) const {
  const auto& sessions = *context_.session_manager;
  // Out of a gateway caller's reach, a session answers exactly as an unknown
  // one, before anything of it is read.
  if (session_id != caller_id) {
    auto caller = read_caller(sessions, caller_id, token);
    if (caller && caller->session_type == SessionType::Gateway) {
      auto target = sessions.get_session_record(session_id, token);
      if (!target || !gateway_may_see(*caller, *target)) {
        return std::unexpected("Failed to load session: Session not found");
      }
    }
  }
  auto loaded = sessions.get_session(session_id, true, token);
  if (!loaded) return std::unexpected("Failed to load session: " + loaded.error().full_message());
  if (!loaded->conversation) {
    return plain(fmt::format("Session {} has no conversation.", session_id));
  }
  auto excerpt = format_agent_visible_excerpt(*loaded->conversation);
  if (!excerpt) {
    return plain(fmt::format("Session {} has no messages.", session_id));
  }
  auto text = fmt::format("Session: {} (ID: {})\nWorking Dir: {}\nTotal Messages: {}\n\n{}", loaded->name, session_id,
                          loaded->working_dir.string(), excerpt->first, excerpt->second);
  return std::vector<mcp::Content>{agent_only_history(std::move(text))};
}

HandlerResult ChatRecallClient::search(const std::string& caller_id, const std::string& query,
                                       const base::Json& arguments, const base::CancellationToken& token) const {
  session::ChatHistoryQuery request{.query = query,
                                    .limit = read_limit(arguments),
                                    .after_date = read_date(arguments, "after_date"),
                                    .before_date = read_date(arguments, "before_date"),
                                    .exclude_session_id = caller_id,
                                    .session_types = {SessionType::User, SessionType::Scheduled}};
  if (auto caller = read_caller(*context_.session_manager, caller_id, token)) {
    if (caller->session_type == SessionType::Acp) {
      request.session_types = {SessionType::Acp};
    } else if (caller->session_type == SessionType::Gateway) {
      request.session_types = {SessionType::Gateway};
      request.working_dir = caller->working_dir;
    }
  }
  auto found = context_.session_manager->search_chat_history(request, token);
  if (!found) return std::unexpected("Chat recall failed: " + found.error().full_message());
  if (found->total_matches == 0) {
    return plain(fmt::format("No results found for query: '{}'", query));
  }
  return std::vector<mcp::Content>{agent_only_history(format_search_results(query, *found))};
}

}  // namespace nuvex::tools::chatrecall
