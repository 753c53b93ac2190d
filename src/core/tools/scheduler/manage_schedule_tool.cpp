#include "core/tools/scheduler/manage_schedule_tool.hpp"

#include "core/tools/platform_client.hpp"

namespace nuvex::tools::scheduler {

using base::Json;

namespace {

constexpr std::string_view kDescription =
    "Manage nuvex's internal scheduled recipe execution.\n"
    "\n"
    "Actions:\n"
    "- \"list\": List all nuvex scheduled jobs\n"
    "- \"create\": Create a new nuvex scheduled job from a recipe file\n"
    "- \"run_now\": Execute a nuvex scheduled job immediately\n"
    "- \"pause\": Pause a nuvex scheduled job\n"
    "- \"unpause\": Resume a paused nuvex scheduled job\n"
    "- \"delete\": Remove a nuvex scheduled job\n"
    "- \"kill\": Terminate a currently running nuvex scheduled job\n"
    "- \"inspect\": Get details about a running nuvex scheduled job\n"
    "- \"sessions\": List execution history for a nuvex scheduled job\n"
    "- \"session_content\": Get the full content (messages) of a specific session\n";

Json described(std::string_view type, std::string_view description) {
  Json out = Json::object();
  out["type"] = type;
  out["description"] = description;
  return out;
}

}  // namespace

mcp::Tool manage_schedule_tool() {
  Json action = Json::object();
  action["type"] = "string";
  action["enum"] = Json::array(
      {"list", "create", "run_now", "pause", "unpause", "delete", "kill", "inspect", "sessions", "session_content"});
  Json limit = described("integer", "Limit for sessions list");
  limit["default"] = 50;

  Json properties = Json::object();
  properties["action"] = std::move(action);
  properties["job_id"] = described("string", "Job identifier for operations on existing jobs");
  properties["recipe_path"] = described("string", "Path to recipe file for create action");
  properties["cron_expression"] = described(
      "string",
      "A cron expression for create action. Supports both 5-field (minute hour day month weekday) and 6-field (second "
      "minute hour day month weekday) formats. 5-field expressions are automatically converted to 6-field by "
      "prepending '0' for seconds.");
  properties["limit"] = std::move(limit);
  properties["session_id"] = described("string", "Session identifier for session_content action");

  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({"action"});
  schema["properties"] = std::move(properties);

  mcp::Tool tool;
  tool.name = std::string(kManageSchedule);
  tool.description = std::string(kDescription);
  tool.input_schema = std::move(schema);
  tool.annotations = tool_annotations({.title = "Manage scheduled recipes", .destructive = true});
  return tool;
}

}  // namespace nuvex::tools::scheduler
