// Extension mutations: their record in a tool result's `_meta`, and their
// application to the manager and the session's stored extension list.

#include "core/agents/extension_manager/mutation.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "fakes/process_probe.hpp"
#include "store/config/extensions.hpp"

#include "manager_fixture.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using namespace testing_support;

TEST(ExtensionMutationJson, ReadsObjectAndPairFormsOnly) {
  struct Case {
    const char* json;
    std::optional<ExtensionMutation> expected;
  };
  const Case cases[] = {
      {R"({"action":"enable","name":"Fake"})", ExtensionMutation::enable("Fake")},
      {R"({"name":"Fake","action":"disable"})", ExtensionMutation::disable("Fake")},
      {R"(["disable","Fake"])", ExtensionMutation::disable("Fake")},
      {R"({"action":"remove","name":"Fake"})", std::nullopt},
      {R"({"action":"enable"})", std::nullopt},
      {R"(["enable"])", std::nullopt},
      {R"({"action":"enable","name":7})", std::nullopt},
      {R"("enable")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionMutation::from_json(Json::parse(c.json)), c.expected) << c.json;
  EXPECT_EQ(ExtensionMutation::disable("x").to_json().dump(), R"({"action":"disable","name":"x"})");
}

TEST(ExtensionMutationMeta, AttachAndTakeKeepTheRestOfMeta) {
  mcp::CallToolResult only;
  ExtensionMutation::enable("a").attach(only);
  EXPECT_EQ(only.meta->dump(), R"({"nuvex_extension_mutation":{"action":"enable","name":"a"}})");
  ExtensionMutation::disable("b").attach(only);  // replaces in place
  EXPECT_EQ(ExtensionMutation::take(only), ExtensionMutation::disable("b"));
  EXPECT_FALSE(only.meta);  // nothing else was there

  mcp::CallToolResult mixed;
  mixed.meta = Json::parse(R"({"a":1,"nuvex_extension_mutation":"enable","b":2,"c":3})");
  EXPECT_EQ(ExtensionMutation::take(mixed), std::nullopt);  // a bare text is no mutation
  EXPECT_EQ(mixed.meta->dump(), R"({"a":1,"c":3,"b":2})");  // removed all the same; the last member moved up

  mcp::CallToolResult none;
  none.meta = Json::parse(R"({"a":1})");
  EXPECT_EQ(ExtensionMutation::take(none), std::nullopt);
  EXPECT_EQ(none.meta->dump(), R"({"a":1})");
}

class MutationTest : public ExtensionManagerTest {
 protected:
  // A tool result carrying `mutation`, as a platform tool returns it.
  static ToolCallResult result_with(std::optional<ExtensionMutation> mutation, std::string text = "done") {
    mcp::CallToolResult r;
    r.content.push_back(mcp::TextContent{std::move(text), {}, {}});
    r.meta = Json{{"kept", true}};
    if (mutation) mutation->attach(r);
    return ToolCallResult::ready(std::move(r));
  }

  ToolCallOutcome run(std::optional<ExtensionMutation> mutation) {
    auto wrapped =
        ExtensionManager::applying_mutation(manager, result_with(std::move(mutation)), std::nullopt, session_id, {});
    return wrapped.result();
  }

  std::vector<std::string> stored_keys() const {
    std::vector<std::string> out;
    if (auto list = stored_extensions())
      for (const auto& c : *list) out.push_back(c.key());
    return out;
  }
};

TEST_F(MutationTest, EnableAndDisableAreAppliedAndStored) {
  ScopedFactory todo("todo");
  auto enabled = run(ExtensionMutation::enable("Todo"));
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_EQ(enabled->meta->dump(), R"({"kept":true})");
  EXPECT_TRUE(manager->is_extension_enabled("todo"));
  EXPECT_EQ(stored_keys(), std::vector<std::string>{"todo"});

  // Named as the user sees it; found by key.
  manager->add_client(ExtensionConfig::Stdio{.name = "myserver"}, std::make_shared<fakes::FakeMcpClient>());
  ASSERT_TRUE(run(ExtensionMutation::disable("My Server")));
  EXPECT_FALSE(manager->is_extension_enabled("myserver"));
  EXPECT_EQ(stored_keys(), std::vector<std::string>{"todo"});

  // A name that is not loaded is no error; the list is stored again.
  ASSERT_TRUE(run(ExtensionMutation::disable("never loaded")));
  EXPECT_EQ(stored_keys(), std::vector<std::string>{"todo"});

  // Without a mutation the result passes through unchanged.
  auto plain = run(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->meta->dump(), R"({"kept":true})");
}

TEST_F(MutationTest, FailuresBecomeInternalErrors) {
  auto unknown = run(ExtensionMutation::enable("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, -32603);
  EXPECT_EQ(unknown.error().message, "invalid config: Extension 'nope' not found");
  EXPECT_FALSE(unknown.error().data);

  // An error of the call itself passes through; nothing is read.
  auto failing = ToolCallResult::ready(std::unexpected(mcp::ErrorData{-32000, "tool broke", {}}));
  auto wrapped = ExtensionManager::applying_mutation(manager, std::move(failing), std::nullopt, session_id, {});
  EXPECT_EQ(wrapped.result().error(), (mcp::ErrorData{-32000, "tool broke", {}}));

  // A session that cannot be read.
  auto lost = ExtensionManager::applying_mutation(manager, result_with(ExtensionMutation::disable("x")), std::nullopt,
                                                  "no-such-session", {});
  auto outcome = lost.result();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, -32603);
  EXPECT_TRUE(outcome.error().message.starts_with("error during extension setup: ")) << outcome.error().message;
}

TEST_F(MutationTest, AFailedStorePutsTheTableBack) {
  ScopedFactory todo("todo");
  ScopedFactory tom("tom");
  manager->add_client(ExtensionConfig::Stdio{.name = "first"}, std::make_shared<fakes::FakeMcpClient>());
  ASSERT_TRUE(run(ExtensionMutation::enable("todo")));
  manager->add_client(ExtensionConfig::Stdio{.name = "last"}, std::make_shared<fakes::FakeMcpClient>());
  const auto before = manager->get_extension_configs();
  const auto stored_before = stored_keys();

  // The store refuses every further change of the session row.
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path()))
    if (entry.path().filename() == "sessions.db") file = entry.path();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << file;
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk is full'); "
                         "END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  for (auto mutation : {ExtensionMutation::disable("todo"), ExtensionMutation::enable("tom")}) {
    auto outcome = run(mutation);
    ASSERT_FALSE(outcome) << mutation.name;
    EXPECT_EQ(outcome.error().code, -32603);
    EXPECT_NE(outcome.error().message.find("disk is full"), std::string::npos) << outcome.error().message;
    EXPECT_EQ(manager->get_extension_configs(), before) << mutation.name;  // same entries, same order
  }
  EXPECT_EQ(stored_keys(), stored_before);
}

// A call that enables a server which never answers its start: cancelling
// the call gives the start up at once and ends the server's processes,
// whatever time-out the server has.
TEST_F(MutationTest, ACancelledCallGivesUpTheServerItIsStarting) {
  const std::filesystem::path pid_file = first.path() / "server.pid";
  ASSERT_TRUE(config::extensions::set_extension(
      {.enabled = false,
       .config = ExtensionConfig::Stdio{.name = "Slow",
                                        .cmd = "/bin/sh",
                                        .args = {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 300"},
                                        .timeout = 120}}));
  base::CancellationToken token;
  auto wrapped = ExtensionManager::applying_mutation(manager, result_with(ExtensionMutation::enable("Slow")),
                                                     std::nullopt, session_id, token);
  auto outcome = std::async(std::launch::async, [&] { return wrapped.result(); });
  const auto server = [&]() -> pid_t {
    const auto text = base::read_file(pid_file);
    return text && !text->empty() && text->back() == '\n' ? static_cast<pid_t>(std::stol(*text)) : 0;
  };
  ASSERT_TRUE(fakes::eventually([&] { return server() > 0; }, std::chrono::seconds(30)));
  token.cancel();
  const bool ended = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) ::kill(-server(), SIGKILL);
  ASSERT_TRUE(ended) << "the start outlived the cancel by 30 s";
  EXPECT_FALSE(outcome.get());
  EXPECT_FALSE(manager->is_extension_enabled("slow"));
  EXPECT_TRUE(fakes::eventually([&] { return fakes::group_ended(server()); })) << "the server outlived the cancel";
}

// The extension-manager platform extension as its tools behave: "manage"
// answers with the mutation its arguments ask for.
class ManagingClient : public fakes::FakeMcpClient {
 public:
  ManagingClient() { pages = {{tool("manage")}}; }
  ServiceResult<mcp::CallToolResult> call_tool(const ToolCallContext&, const std::string&,
                                               std::optional<base::Json> arguments,
                                               const base::CancellationToken&) override {
    mcp::CallToolResult r;
    r.content.push_back(mcp::TextContent{"ok", {}, {}});
    const auto& args = *arguments;
    auto name = args["name"].get<std::string>();
    (args["action"] == "enable" ? ExtensionMutation::enable(name) : ExtensionMutation::disable(name)).attach(r);
    return r;
  }
};

TEST_F(MutationTest, ThePlatformToolsMutationsApplyThroughALeaseCall) {
  ScopedFactory todo("todo");
  ScopedFactory manager_extension("extensionmanager");
  manager_extension.make = [] { return std::make_shared<ManagingClient>(); };
  ASSERT_TRUE(manager->add_extension(ExtensionConfig::Platform{.name = "Extension Manager"}));
  auto own = installed("extensionmanager");
  const auto generation = own->tools_generation->load();

  auto call = [&](const char* action, const char* name) {
    auto lease = manager->current_lease(session_id);
    mcp::CallToolRequestParams params;
    params.name = "extensionmanager__manage";
    params.arguments = Json{{"action", action}, {"name", name}};
    auto prepared = lease.call(std::move(params), CallRequest{.tool_call_request_id = "call-1"}, {});
    EXPECT_TRUE(prepared) << prepared.error().message;
    return ExtensionManager::applying_mutation(manager, std::move(*prepared), std::nullopt, session_id, {}).result();
  };

  auto enabled = call("enable", "Todo");
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_FALSE(enabled->meta);  // the mutation never reaches the model
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"extensionmanager", "todo"}));
  EXPECT_GT(own->tools_generation->load(), generation);  // its tool list depends on the loaded extensions

  ASSERT_TRUE(call("disable", "todo"));
  EXPECT_EQ(stored_keys(), std::vector<std::string>{"extensionmanager"});
  auto missing = call("enable", "no such extension");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "invalid config: Extension 'no such extension' not found");
}

TEST_F(MutationTest, ConcurrentMutationsAreBothStored) {
  ScopedFactory todo("todo");
  ScopedFactory tom("tom");
  std::thread a([&] { EXPECT_TRUE(run(ExtensionMutation::enable("todo"))); });
  std::thread b([&] { EXPECT_TRUE(run(ExtensionMutation::enable("tom"))); });
  a.join();
  b.join();
  auto keys = stored_keys();
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"todo", "tom"}));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
