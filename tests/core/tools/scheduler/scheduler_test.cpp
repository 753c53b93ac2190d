#include <gtest/gtest.h>

#include <mutex>

#include "core/tools/pext_fixture.hpp"
#include "core/tools/register.hpp"
#include "core/tools/scheduler/scheduler_client.hpp"

namespace nuvex::tools::scheduler {
namespace {

using base::Json;

// Stands in for the cron scheduler: records the arguments, fails for a
// missing action like the real one, and echoes the action otherwise.
class FakeScheduleTool : public ScheduleTool {
 public:
  base::Expected<std::vector<mcp::Content>, mcp::ErrorData> execute(const Json& arguments) override {
    seen.push_back(arguments);
    if (!arguments.contains("action")) return std::unexpected(mcp::ErrorData{-32602, "Missing 'action' parameter", {}});
    if (arguments["action"] == "boom")
      return std::unexpected(mcp::ErrorData{-32603, "Failed to create job: no", Json{{"job", 1}}});
    return std::vector<mcp::Content>{mcp::TextContent{"did " + arguments["action"].get<std::string>(), {}, {}},
                                     mcp::TextContent{"second", {}, {}}};
  }
  std::vector<Json> seen;
};

class SchedulerClientTest : public testing_support::PlatformExtensionTest {
 protected:
  std::shared_ptr<FakeScheduleTool> tool = std::make_shared<FakeScheduleTool>();
};

TEST_F(SchedulerClientTest, WithoutASchedulerThereIsNoClient) {
  EXPECT_FALSE(SchedulerClient::create(context));
  auto factory = agents::extension_manager::platform_extension_factory("scheduler");
  ASSERT_TRUE(factory);
  EXPECT_EQ((*factory)(context), nullptr);

  context.scheduler = tool;
  EXPECT_NE((*factory)(context), nullptr);
}

TEST_F(SchedulerClientTest, DeclaresManageScheduleInEverySession) {
  context.scheduler = tool;
  auto client = *SchedulerClient::create(context);
  for (const auto& id : {session_id, new_session(session::SessionType::SubAgent)}) {
    auto listed = client->list_tools(id, std::nullopt, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->tools.size(), 1u);
    const auto& t = listed->tools.front();
    EXPECT_EQ(t.name, "manage_schedule");
    EXPECT_EQ(t.description->size(), 609u);
    EXPECT_TRUE(
        t.description->ends_with("- \"session_content\": Get the full content (messages) of a specific session\n"));
    EXPECT_EQ(t.output_schema, std::nullopt);
    EXPECT_EQ(base::to_compact(*t.annotations),
              R"({"title":"Manage scheduled recipes","readOnlyHint":false,"destructiveHint":true,)"
              R"("idempotentHint":false,"openWorldHint":false})");
    const auto& schema = t.input_schema;
    std::vector<std::string> keys, properties;
    for (const auto& [k, v] : schema.items()) keys.push_back(k);
    for (const auto& [k, v] : schema["properties"].items()) properties.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "required", "properties"}));
    EXPECT_EQ(properties,
              (std::vector<std::string>{"action", "job_id", "recipe_path", "cron_expression", "limit", "session_id"}));
    EXPECT_EQ(base::to_compact(schema["properties"]["action"]),
              R"({"type":"string","enum":["list","create","run_now","pause","unpause","delete","kill","inspect",)"
              R"("sessions","session_content"]})");
    EXPECT_EQ(base::to_compact(schema["properties"]["limit"]),
              R"({"type":"integer","description":"Limit for sessions list","default":50})");
    EXPECT_EQ(base::to_compact(schema["required"]), R"(["action"])");
  }
  EXPECT_EQ(base::to_compact(*client->get_info()->server_info),
            R"({"name":"scheduler","version":"1.0.0","title":"Scheduler"})");
  EXPECT_EQ(client->get_instructions(session_id, "/"),
            "Create, list, update, pause, resume, and remove scheduled recipe runs, and inspect the sessions they "
            "produced.");
}

TEST_F(SchedulerClientTest, CallsGoToTheScheduleToolAndFailInBand) {
  context.scheduler = tool;
  auto client = *SchedulerClient::create(context);
  auto call = [&](const std::string& name, std::optional<Json> arguments) {
    auto r = client->call_tool(call_context(), name, std::move(arguments), {});
    EXPECT_TRUE(r);
    return *r;
  };
  auto listed = call("manage_schedule", Json{{"action", "list"}});
  ASSERT_EQ(listed.content.size(), 2u);
  EXPECT_EQ(std::get<mcp::TextContent>(listed.content[0]).text, "did list");
  EXPECT_EQ(listed.is_error, false);

  auto missing = call("manage_schedule", std::nullopt);
  EXPECT_EQ(text_of(missing), "-32602: Missing 'action' parameter");
  EXPECT_EQ(missing.is_error, true);
  EXPECT_EQ(tool->seen.back(), Json::object());

  EXPECT_EQ(text_of(call("manage_schedule", Json{{"action", "boom"}})),
            R"(-32603: Failed to create job: no({"job":1}))");

  for (const char* near : {"manage_schedules", "Manage_Schedule"}) {
    auto unknown = call(near, Json{{"action", "list"}});
    EXPECT_EQ(text_of(unknown), std::string("Unknown tool: ") + near);
    EXPECT_EQ(unknown.is_error, true);
  }
  EXPECT_EQ(tool->seen.size(), 3u);
}

}  // namespace
}  // namespace nuvex::tools::scheduler
