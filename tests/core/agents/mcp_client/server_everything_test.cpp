// The client against the protocol's public reference server, installed by
// scripts/install-deps.sh (nothing is downloaded here).

#include <gtest/gtest.h>

#include <thread>

#include "core/agents/extension_manager/stdio.hpp"
#include "core/agents/mcp_client/mcp_client.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/osv_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::agents::mcp_client {
namespace {

using base::Json;
using extension_manager::stdio::connect;
using testing::ScopedEnv;
using namespace std::chrono_literals;

const std::filesystem::path kNpmDir = NUVEX_NPM_DIR;
const std::filesystem::path& kServer = fakes::kEverythingServer;

class ServerEverything : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  }

  std::shared_ptr<McpClient> start(const std::filesystem::path& working_dir, std::string program = "node",
                                   std::vector<std::string> args = {}) {
    ConnectContext c;
    c.client_name = "nuvex";
    c.working_dir = working_dir;
    c.action_required_manager = manager;
    if (args.empty()) args = {kServer.string(), "stdio"};
    auto client = connect(c, program, args, {}, std::nullopt);
    if (!client) ADD_FAILURE() << client.error().display();
    return client ? *client : nullptr;
  }

  ToolCallContext call(std::string request_id = "call-1") {
    ToolCallContext c{"session-1"};
    c.tool_call_request_id = std::move(request_id);
    return c;
  }

  static std::string text(const ServiceResult<mcp::CallToolResult>& r) {
    if (!r) return "error: " + r.error().display();
    std::string out;
    for (const auto& item : r->content)
      if (auto t = std::get_if<mcp::TextContent>(&item)) out += t->text;
    return out;
  }

  std::shared_ptr<action_required::ActionRequiredManager> manager =
      std::make_shared<action_required::ActionRequiredManager>();
  fakes::TempDir work{"nuvex-everything"};
};

TEST_F(ServerEverything, ListsToolsForItsCapabilitiesAndEchoes) {
  auto client = start(work.path());
  ASSERT_TRUE(client);
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  do {
    auto page = client->list_tools("session-1", cursor, {});
    ASSERT_TRUE(page) << page.error().display();
    for (auto& t : page->tools) names.push_back(t.name);
    cursor = page->next_cursor;
  } while (cursor);
  auto has = [&](std::string_view n) { return std::ranges::find(names, n) != names.end(); };
  EXPECT_TRUE(has("get-roots-list"));
  EXPECT_TRUE(has("trigger-elicitation-request"));
  EXPECT_FALSE(has("trigger-sampling-request"));

  EXPECT_EQ(text(client->call_tool(call(), "echo", Json{{"message", "hello"}}, {})), "Echo: hello");
  EXPECT_NE(
      text(client->call_tool(call(), "get-roots-list", Json::object(), {})).find("file://" + work.path().string()),
      std::string::npos);
}

TEST_F(ServerEverything, ElicitationAnswersReachTheServer) {
  auto client = start(work.path());
  ASSERT_TRUE(client);
  using Outcome = action_required::ElicitationOutcome;
  const std::pair<Outcome, std::string> answers[] = {
      {Outcome::accept(Json{{"name", "Ada Lovelace"}, {"check", true}}), "Ada Lovelace"},
      {Outcome::decline(), "decline"},
      {Outcome::cancel(), "cancel"},
  };
  int n = 0;
  for (const auto& [outcome, expected] : answers) {
    const std::string id = "call-" + std::to_string(++n);
    auto stream = manager->register_action_required_stream("session-1", id);
    std::thread user([&, outcome = outcome] {
      auto message = stream.receiver.recv({}, base::deadline_after(20s));
      ASSERT_TRUE(message);
      const auto& action = message->content.at(0).as<conversation::ActionRequired>()->data;
      const auto& request = std::get<conversation::ElicitationRequestAction>(action);
      EXPECT_EQ(request.requested_schema["type"], "object");
      ASSERT_TRUE(std::move(*manager->claim_response(request.id, "session-1")).submit(outcome));
    });
    auto result = client->call_tool(call(id), "trigger-elicitation-request", Json::object(), {});
    user.join();
    EXPECT_NE(text(result).find(expected), std::string::npos) << text(result);
  }
}

TEST_F(ServerEverything, LongOperationReportsProgressAndCanBeCancelled) {
  auto client = start(work.path());
  ASSERT_TRUE(client);
  auto progress = client->subscribe();
  ASSERT_EQ(
      text(client->call_tool(call(), "trigger-long-running-operation", Json{{"duration", 0.3}, {"steps", 3}}, {})),
      "Long running operation completed. Duration: 0.3 seconds, Steps: 3.");
  // The server also sends log messages of its own now and then; only the
  // progress of the call counts.
  int seen = 0;
  while (auto n = progress.try_recv()) seen += n->method == "notifications/progress";
  EXPECT_EQ(seen, 3);

  base::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto cancelled =
      client->call_tool(call("call-2"), "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 3}}, token);
  canceller.join();
  EXPECT_EQ(text(cancelled), "error: task cancelled for reason <unknown>");
  // The connection stays usable.
  EXPECT_EQ(text(client->call_tool(call("call-3"), "echo", Json{{"message", "still here"}}, {})), "Echo: still here");
}

TEST_F(ServerEverything, ServerSeesTheEnvironmentWithoutTheAgentsSecrets) {
  ScopedEnv key("OPENAI_API_KEY", "sk-do-not-share");
  ScopedEnv plain("NUVEX_PLAIN_SETTING", "visible");
  auto client = start(work.path());
  ASSERT_TRUE(client);
  Json env = Json::parse(text(client->call_tool(call(), "get-env", Json::object(), {})));
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  EXPECT_EQ(env["NUVEX_PLAIN_SETTING"], "visible");
}

TEST_F(ServerEverything, StartsThroughNpxAfterThePackageCheck) {
  fakes::OsvServer osv({fakes::osv_page({})});
  ScopedEnv endpoint("OSV_ENDPOINT", osv.endpoint().c_str());
  auto client = start(kNpmDir, "npx", {"--offline", "@modelcontextprotocol/server-everything", "stdio"});
  ASSERT_TRUE(client);
  EXPECT_EQ(text(client->call_tool(call(), "echo", Json{{"message", "via npx"}}, {})), "Echo: via npx");
  ASSERT_EQ(osv.seen().size(), 1u);
  EXPECT_EQ(Json::parse(osv.seen()[0].body)["package"]["name"], "@modelcontextprotocol/server-everything");
}

}  // namespace
}  // namespace nuvex::agents::mcp_client
