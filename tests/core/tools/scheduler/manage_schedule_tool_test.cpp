#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "core/tools/scheduler/manage_schedule_tool.hpp"

namespace nuvex::tools::scheduler {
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

TEST(ManageScheduleTool, NameAndDescription) {
  const mcp::Tool tool = manage_schedule_tool();
  EXPECT_EQ(tool.name, "manage_schedule");
  EXPECT_EQ(tool.name.size(), 15u);
  ASSERT_TRUE(tool.description);
  EXPECT_EQ(*tool.description, kDescription);
  EXPECT_EQ(tool.description->size(), 609u);
  EXPECT_FALSE(tool.title);
  EXPECT_FALSE(tool.output_schema);
  EXPECT_FALSE(tool.icons);
  EXPECT_FALSE(tool.meta);
}

TEST(ManageScheduleTool, WholeDefinitionByteForByte) {
  const std::string expected =
      R"({"name":"manage_schedule","description":)" + base::to_compact(base::Json(kDescription)) +
      R"(,"inputSchema":{"type":"object","required":["action"],"properties":{)"
      R"("action":{"type":"string","enum":["list","create","run_now","pause","unpause","delete","kill","inspect",)"
      R"("sessions","session_content"]},)"
      R"("job_id":{"type":"string","description":"Job identifier for operations on existing jobs"},)"
      R"("recipe_path":{"type":"string","description":"Path to recipe file for create action"},)"
      R"("cron_expression":{"type":"string","description":"A cron expression for create action. Supports both )"
      R"(5-field (minute hour day month weekday) and 6-field (second minute hour day month weekday) formats. )"
      R"(5-field expressions are automatically converted to 6-field by prepending '0' for seconds."},)"
      R"("limit":{"type":"integer","description":"Limit for sessions list","default":50},)"
      R"("session_id":{"type":"string","description":"Session identifier for session_content action"}}},)"
      R"("annotations":{"title":"Manage scheduled recipes","readOnlyHint":false,"destructiveHint":true,)"
      R"("idempotentHint":false,"openWorldHint":false}})";
  EXPECT_EQ(base::to_compact(mcp::to_json(manage_schedule_tool())), expected);
}

TEST(ManageScheduleTool, OnlyActionIsRequiredAndLimitDefaultsToAnInteger) {
  const mcp::Tool tool = manage_schedule_tool();
  EXPECT_EQ(tool.input_schema.at("required"), base::Json::array({"action"}));
  const auto& limit = tool.input_schema.at("properties").at("limit").at("default");
  EXPECT_TRUE(limit.is_number_integer());
  EXPECT_EQ(limit.get<int>(), 50);
}

TEST(ManageScheduleTool, EachCallGivesAnEqualNewDefinition) {
  mcp::Tool first = manage_schedule_tool();
  first.name = "changed";
  EXPECT_EQ(manage_schedule_tool().name, "manage_schedule");
  EXPECT_EQ(manage_schedule_tool(), manage_schedule_tool());
}

}  // namespace
}  // namespace nuvex::tools::scheduler
