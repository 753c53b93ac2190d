#include "core/agents/platform_tools.hpp"

#include <string>

namespace nuvex::agents::platform_tools {

mcp::Tool manage_schedule_tool() {
  using base::Json;
  auto text_property = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
  return mcp::Tool{
      .name = "manage_schedule",
      .description = std::string("Manage nuvex's internal scheduled recipe execution.\n"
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
                                 "- \"session_content\": Get the full content (messages) of a specific session\n"),
      .input_schema =
          Json{{"type", "object"},
               {"required", Json::array({"action"})},
               {"properties",
                Json{{"action", Json{{"type", "string"},
                                     {"enum", Json::array({"list", "create", "run_now", "pause", "unpause", "delete",
                                                           "kill", "inspect", "sessions", "session_content"})}}},
                     {"job_id", text_property("Job identifier for operations on existing jobs")},
                     {"recipe_path", text_property("Path to recipe file for create action")},
                     {"cron_expression",
                      text_property("A cron expression for create action. Supports both 5-field (minute hour day "
                                    "month weekday) and 6-field (second minute hour day month weekday) formats. "
                                    "5-field expressions are automatically converted to 6-field by prepending '0' "
                                    "for seconds.")},
                     {"limit", Json{{"type", "integer"}, {"description", "Limit for sessions list"}, {"default", 50}}},
                     {"session_id", text_property("Session identifier for session_content action")}}}},
      .annotations = Json{{"title", "Manage scheduled recipes"},
                          {"readOnlyHint", false},
                          {"destructiveHint", true},
                          {"idempotentHint", false},
                          {"openWorldHint", false}},
  };
}

}  // namespace nuvex::agents::platform_tools
