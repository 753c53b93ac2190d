#include "core/tools/todo/todo_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/utf8.hpp"
#include "core/session/session_manager.hpp"
#include "core/tools/context.hpp"
#include "json_schema/builder.hpp"

namespace nuvex::tools::todo {

using base::Json;

namespace {

constexpr std::string_view kInstructions =
    "Your todo content is automatically available in your context.\n"
    "\n"
    "Use it as brief planning notes for yourself:\n"
    "- When given a multi-step task, you may jot a short plan\n"
    "- Update it only if your plan changes\n"
    "- Items never need to be checked off, closed out, or verified\n"
    "- Never redo or re-verify completed work because of these notes\n";

constexpr std::string_view kDescription =
    "Overwrite the entire TODO content.\n"
    "\n"
    "The content persists across conversation turns and compaction. Use this for:\n"
    "- A short plan for a multi-step task, rewritten only when the plan changes\n"
    "- Durable notes and reminders you want to keep in view\n"
    "\n"
    "WARNING: This operation completely replaces the existing content. Always include\n"
    "all content you want to keep, not just the changes.\n";

mcp::Tool todo_write_tool() {
  mcp::Tool tool;
  tool.name = std::string(kTodoWrite);
  tool.description = std::string(kDescription);
  tool.input_schema = json_schema::RecordSchema("TodoWriteParams").field("content", json_schema::string()).json();
  tool.annotations = tool_annotations({.title = "Write TODO", .destructive = true});
  return tool;
}

}  // namespace

std::uint64_t max_chars() {
  const char* raw = std::getenv("NUVEX_TODO_MAX_CHARS");
  if (!raw) return kDefaultMaxChars;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultMaxChars;
  return value;
}

TodoClient::TodoClient(PlatformExtensionContext context)
    : PlatformClient({.name = "todo", .title = "Todo", .instructions = std::string(kInstructions)}),
      context_(std::move(context)) {}

mcp_client::ServiceResult<mcp::ListToolsResult> TodoClient::list_tools(const std::string&, std::optional<std::string>,
                                                                       const base::CancellationToken&) {
  mcp::ListToolsResult result;
  result.tools.push_back(todo_write_tool());
  return result;
}

mcp_client::ServiceResult<mcp::CallToolResult> TodoClient::call_tool(const ToolCallContext& context,
                                                                     const std::string& name,
                                                                     std::optional<Json> arguments,
                                                                     const base::CancellationToken&) {
  if (name != kTodoWrite) return error_result("Error: Unknown tool: " + name);
  auto written = handle_write_todo(context, arguments);
  if (!written) return error_result("Error: " + written.error());
  return text_result(std::move(*written));
}

base::Expected<std::string, std::string> TodoClient::handle_write_todo(const ToolCallContext& context,
                                                                       const std::optional<Json>& arguments) {
  if (!arguments) return std::unexpected("Missing arguments");
  const Json* content = nullptr;
  if (arguments->is_object()) {
    auto it = arguments->find("content");
    if (it != arguments->end() && it->is_string()) content = &*it;
  }
  if (!content) return std::unexpected("Missing required parameter: content");
  const auto& text = content->get_ref<const std::string&>();
  const auto count = base::count_code_points(text);
  const auto limit = max_chars();
  if (limit != 0 && count > limit)
    return std::unexpected(fmt::format("Todo list too large: {} chars (max: {})", count, limit));
  if (!context_.session_manager) return std::unexpected("Failed to read session metadata");

  // Read, change and write back in one transaction, so a concurrent writer
  // of another state of this session keeps its key.
  enum class Stage { Reading, Serialising, Writing };
  Stage stage = Stage::Reading;
  auto updated = context_.session_manager->update_extension_data(context.session_id, [&](session::ExtensionData& data) {
    stage = Stage::Serialising;
    auto stored = session::TodoState(text).to_extension_data(data);
    if (stored) stage = Stage::Writing;
    return stored;
  });
  if (!updated) {
    switch (stage) {
      case Stage::Reading: return std::unexpected("Failed to read session metadata");
      case Stage::Serialising: return std::unexpected("Failed to serialize TODO state");
      case Stage::Writing: return std::unexpected("Failed to update session metadata");
    }
  }
  return fmt::format("Updated ({} chars)", count);
}

std::optional<std::string> TodoClient::get_moim(const std::string& session_id, std::span<const mcp::Tool>) {
  if (!context_.session_manager) return std::nullopt;
  // The pad alone: this runs at every model call.
  auto data = context_.session_manager->extension_data(session_id);
  if (!data) return std::nullopt;
  auto state = session::TodoState::from_extension_data(*data);
  if (state && !base::trim_white_space(state->content).empty())
    return "Planning notes (for your reference; items need not be closed out):\n" + state->content + "\n";
  return std::string("Current tasks and notes:\n(none)\n");
}

}  // namespace nuvex::tools::todo
