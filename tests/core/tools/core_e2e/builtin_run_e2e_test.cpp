// `nuvex run --with-builtin todo,extensionmanager` as a whole process against
// a loopback OpenAI-compatible model that calls the extensions' tools.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools {
namespace {

using base::Json;

std::string tool_call_event(const std::string& id, const std::string& name, const Json& arguments) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", base::to_compact(arguments)}}}};
  Json chunk = {
      {"id", "c1"},
      {"model", "gpt-4o"},
      {"choices",
       Json::array({Json{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  Json finish = {
      {"id", "c1"},
      {"model", "gpt-4o"},
      {"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}};
  return "data: " + base::to_compact(chunk) + "\n\ndata: " + base::to_compact(finish) + "\n\n" + fakes::kChatEnd;
}

// Answers the agent's first request with a to-do write, the second with a
// disable of the to-do extension, and every later one with text; keeps the
// agent's requests.
class ScriptedModel {
 public:
  ScriptedModel()
      : server_([this](httplib::Server& server, const base::CancellationToken&) {
          server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            auto request = Json::parse(req.body);
            // Requests without tools (the session's name) get plain text.
            const bool agent_turn = !request.value("tools", Json::array()).empty();
            std::size_t n = 0;
            if (agent_turn) {
              std::lock_guard lock(mu_);
              requests_.push_back(std::move(request));
              n = requests_.size();
            }
            std::string body;
            if (n == 1) {
              body = tool_call_event("call_1", "todo__todo_write", {{"content", "- step one\n- step two"}});
            } else if (n == 2) {
              body = tool_call_event("call_2", "extensionmanager__manage_extensions",
                                     {{"action", "disable"}, {"extension_name", "todo"}});
            } else {
              body = fakes::chat_event("Done") + fakes::kChatEnd;
            }
            res.set_content(body, "text/event-stream");
          });
        }) {}

  std::vector<Json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string origin() const { return server_.origin(); }

 private:
  mutable std::mutex mu_;
  std::vector<Json> requests_;
  fakes::LoopbackServer server_;
};

std::vector<std::string> tool_names(const Json& request) {
  std::vector<std::string> names;
  for (const auto& tool : request.value("tools", Json::array())) names.push_back(tool["function"]["name"]);
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(BuiltinPlatformExtensionsRun, TodoNotesReachTheModelAndADisableRemovesTheTools) {
  fakes::TempDir root("pext-run");
  ScriptedModel model;
  auto run = cli::testing::run_nuvex(
      root.path(), {"run", "-t", "plan and go", "--no-profile", "-q", "--with-builtin", "todo,extensionmanager"},
      {{"NUVEX_PROVIDER", "openai"},
       {"NUVEX_MODEL", "gpt-4o"},
       {"OPENAI_API_KEY", "test-key"},
       {"OPENAI_HOST", model.origin()},
       {"NUVEX_TELEMETRY_ENABLED", "false"},
       {"NUVEX_MODE", "auto"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u) << run.out << run.err;

  const auto first_tools = tool_names(requests[0]);
  EXPECT_TRUE(contains(first_tools, "todo__todo_write"));
  EXPECT_TRUE(contains(first_tools, "extensionmanager__manage_extensions"));

  // The tool's answer and the planning notes travel with the next request.
  const auto second = base::to_compact(requests[1]["messages"]);
  EXPECT_NE(second.find("Updated (21 chars)"), std::string::npos) << second;
  EXPECT_NE(second.find("Planning notes (for your reference; items need not be closed out):\\n- step one\\n- step "
                        "two\\n"),
            std::string::npos)
      << second;

  const auto third = base::to_compact(requests[2]["messages"]);
  EXPECT_NE(third.find("The extension 'todo' has been disabled successfully"), std::string::npos) << third;
  const auto third_tools = tool_names(requests[2]);
  EXPECT_FALSE(contains(third_tools, "todo__todo_write"));
  EXPECT_TRUE(contains(third_tools, "extensionmanager__manage_extensions"));
}

}  // namespace
}  // namespace nuvex::tools
