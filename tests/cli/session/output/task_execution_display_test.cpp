#include "cli/session/output/task_execution_display.hpp"

#include <gtest/gtest.h>

#include "render_test_support.hpp"

namespace nuvex::cli::output {
namespace {

using base::Json;

std::string text_of(const Json& data) {
  auto formatted = format_task_execution_notification(data);
  EXPECT_TRUE(formatted.has_value()) << data.dump();
  if (!formatted) return {};
  EXPECT_FALSE(std::get<1>(*formatted).has_value());
  EXPECT_EQ(std::get<2>(*formatted), "task_execution");
  return std::get<0>(*formatted);
}

Json task(std::string id, std::string status, Json extra = Json::object()) {
  Json t = {{"id", id},
            {"status", status},
            {"current_output", ""},
            {"task_type", "sub_recipe"},
            {"task_name", "t" + id},
            {"task_metadata", ""}};
  for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

Json stats() { return {{"total", 4}, {"pending", 1}, {"running", 1}, {"completed", 1}, {"failed", 1}}; }

// One process, one title: the first dashboard carries it, the next does not.
TEST(TaskDashboard, TitleOnceThenTasksInIdOrder) {
  std::string error(150, 'e');
  error += "\n";
  error += std::string(49, 'f');  // 200 characters over two lines
  Json update = {
      {"type", "task_execution"},
      {"subtype", "tasks_update"},
      {"stats", stats()},
      {"tasks",
       {task("d", "Failed", {{"error", error}}),
        task("b", "Running", {{"current_output", "first\nsecond\nthird\n"}, {"duration_secs", 1.25}}),
        task("a", "Pending", {{"task_metadata", "x=1"}}),
        task("c", "Completed", {{"result_data", {{"partial_output", "half"}}}}),
        task("e", "Completed", {{"result_data", ""}})}},
  };
  EXPECT_EQ(text_of(update), render_testing::fixture("task_dashboard.txt"));
  std::string second = text_of(update);
  EXPECT_TRUE(second.starts_with("📊 Progress: 4 total")) << second;
}

TEST(TaskDashboard, ResultDataForms) {
  struct Case {
    Json data;
    std::string line;
  };
  const Case cases[] = {
      {true, "   📄 true\n"},
      {2.5, "   📄 2.5\n"},
      {"done", "   📄 done\n"},
      {Json::array({1}), "   📄 [\n  1\n]\n"},
      {{{"k", 1}}, "   📄 {\n  \"k\": 1\n}\n"},
  };
  for (const auto& c : cases) {
    Json update = {{"subtype", "tasks_update"},
                   {"stats", stats()},
                   {"tasks", {task("x", "Completed", {{"result_data", c.data}})}}};
    std::string text = text_of(update);
    EXPECT_NE(text.find("✅ tx (sub_recipe)\n" + c.line + "\n"), std::string::npos) << text;
  }
}

TEST(TaskDashboard, CompletionSummary) {
  Json done = {
      {"subtype", "tasks_complete"},
      {"stats", {{"total", 3}, {"completed", 2}, {"failed", 1}, {"success_rate", 66.666}}},
      {"failed_tasks", {{{"id", "1"}, {"name", "build"}, {"error", "exit 1"}}, {{"id", "2"}, {"name", "lint"}}}}};
  EXPECT_EQ(text_of(done),
            "Execution Complete!\n" + std::string("═══════════════════════") +
                "\nTotal Tasks: 3\n✅ Completed: 2\n❌ Failed: 1\n📈 Success Rate: 66.7%\n\n❌ Failed Tasks:\n   • "
                "build\n     Error: exit 1\n   • lint\n\n📝 Generating summary...\n");
  done["failed_tasks"] = Json::array();
  EXPECT_TRUE(text_of(done).ends_with("📈 Success Rate: 66.7%\n\n📝 Generating summary...\n"));
}

TEST(TaskDashboard, LineOutputAndInvalidData) {
  EXPECT_EQ(text_of({{"subtype", "line_output"}, {"task_id", "1"}, {"output", "hello"}}), "hello\n");
  for (const char* bad : {R"({"subtype": "nope"})", R"({"subtype": "line_output", "task_id": "1"})",
                          R"({"subtype": "tasks_update", "stats": {}, "tasks": []})", R"("text")"}) {
    EXPECT_FALSE(format_task_execution_notification(Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace nuvex::cli::output
