#include "core/execution/orchestrator/orchestrator_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/plugins/trust.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "providers/init/create.hpp"

namespace nuvex::execution::orchestrator {
namespace {

namespace fs = std::filesystem;
using base::Json;
using conversation::Message;
using conversation::NuvexMode;
using fakes::OpenAiReply;
using session::SessionType;
using testing::ScopedEnv;

class OrchestratorTest : public fakes::SettingsRootTest {
 protected:
  OrchestratorTest() : SettingsRootTest({"NUVEX_MODE", "NUVEX_STATE_MACHINE", "NUVEX_MAX_ACTIVE_AGENTS"}) {
    auto store = session::SessionManager::instance();
    if (!store) throw std::runtime_error(store.error().full_message());
    sessions = std::make_shared<session::SessionManager>(std::move(*store));
    context.session_manager = sessions;
    context.provider = std::make_shared<providers::ProviderSlot>();
    client = std::make_shared<OrchestratorClient>(context);
    caller = new_session(SessionType::User).id;
  }

  // The model: a loopback server playing `script`, behind the orchestrator's
  // own provider.
  void model(std::vector<OpenAiReply> script) {
    server.emplace(std::move(script));
    host.emplace("OPENAI_HOST", server->origin().c_str());
    auto provider = providers::init::create("openai", {});
    if (!provider) throw std::runtime_error(provider.error().full_message());
    context.provider->set(std::move(*provider), "gpt-4o");
  }

  session::Session new_session(SessionType type, NuvexMode mode = NuvexMode::Auto,
                               std::optional<std::string> parent = std::nullopt) {
    auto s = sessions->create_session(work.path(), "test", type, mode, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    if (parent) {
      EXPECT_TRUE(sessions->update(s->id).parent_session_id(parent).apply({}));
    }
    return std::move(*s);
  }

  mcp::CallToolResult call(const std::string& name, std::optional<Json> arguments, std::string from = {},
                           const base::CancellationToken& token = {}) {
    ToolCallContext c;
    c.session_id = from.empty() ? caller : std::move(from);
    auto result = client->call_tool(c, name, std::move(arguments), token);
    EXPECT_TRUE(result);
    return result ? std::move(*result) : mcp::CallToolResult{};
  }

  static std::string text_of(const mcp::CallToolResult& result) {
    if (result.content.size() != 1) return "<" + std::to_string(result.content.size()) + " contents>";
    const auto* text = std::get_if<mcp::TextContent>(&result.content.front());
    return text ? text->text : "<not text>";
  }

  std::vector<std::string> tool_names(const std::string& session_id) {
    auto listed = client->list_tools(session_id, std::nullopt, {});
    EXPECT_TRUE(listed);
    std::vector<std::string> names;
    if (listed)
      for (const auto& tool : listed->tools) names.push_back(tool.name);
    return names;
  }

  std::shared_ptr<AgentManager> manager() {
    auto m = AgentManager::instance();
    if (!m) throw std::runtime_error(m.error().full_message());
    return *m;
  }

  ScopedEnv provider_name_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  ScopedEnv naming_{"NUVEX_DISABLE_SESSION_NAMING", "true"};
  fakes::TempDir work{"orchestrator-work"};
  std::optional<fakes::ScriptedOpenAiServer> server;
  std::optional<ScopedEnv> host;
  std::shared_ptr<session::SessionManager> sessions;
  PlatformExtensionContext context;
  std::shared_ptr<OrchestratorClient> client;
  std::string caller;
};

TEST_F(OrchestratorTest, ADelegatedOrUnknownCallerIsNotOfferedStartAgent) {
  const std::vector<std::string> five{"list_sessions", "view_session", "start_agent", "send_message",
                                      "interrupt_agent"};
  const std::vector<std::string> four{"list_sessions", "view_session", "send_message", "interrupt_agent"};
  EXPECT_EQ(tool_names(caller), five);
  EXPECT_EQ(tool_names(new_session(SessionType::SubAgent, NuvexMode::Auto, caller).id), four);
  EXPECT_EQ(tool_names("20260101_999"), four);

  auto listed = client->list_tools(caller, std::nullopt, {});
  ASSERT_TRUE(listed);
  const Json& schema = listed->tools[1].input_schema;
  EXPECT_EQ(schema["title"], "ViewSessionParams");
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["required"], Json::array({"session_id"}));
  EXPECT_EQ(schema["properties"]["mode"]["type"], Json::array({"string", "null"}));
  EXPECT_FALSE(listed->tools[0].input_schema.contains("required"));
  EXPECT_EQ(listed->tools[0].input_schema["properties"]["last_n"]["format"], "uint");

  EXPECT_FALSE(client->list_prompts(caller, std::nullopt, {}));
  EXPECT_FALSE(client->list_resources(caller, std::nullopt, {}));
  EXPECT_FALSE(client->get_moim(caller, {}));
  EXPECT_FALSE(client->subscribe().recv());
  EXPECT_EQ(client->get_instructions(caller, ""),
            "Manage agent sessions: list, view, start, send messages, and interrupt agents.");
}

TEST_F(OrchestratorTest, FailuresReachTheModelAsErrorResults) {
  const std::string sub = new_session(SessionType::SubAgent, NuvexMode::Auto, caller).id;
  struct Case {
    std::string tool;
    std::optional<Json> arguments;
    std::string from;
    std::string text;
  } cases[] = {
      {"delete_session", Json::object(), "", "Error: Unknown tool: delete_session"},
      {"List_sessions", Json::object(), "", "Error: Unknown tool: List_sessions"},
      {"start_agent", Json{{"working_dir", "."}}, sub, "Error: Delegated tasks cannot start agent sessions"},
      {"view_session", std::nullopt, "", "Error: Missing arguments"},
      {"view_session", Json{{"session_id", 42}}, "", "Error: Missing or invalid 'session_id'"},
      {"view_session", Json{{"session_id", "20260101_404"}}, "",
       "Error: Session '20260101_404' not found: "
       "Session not found"},
      {"view_session", Json{{"session_id", caller}, {"mode", "Summarize"}}, "",
       "Error: Unknown mode 'Summarize'. Use 'first_last' or 'summarize'."},
      {"list_sessions", Json{{"session_type", "User"}}, "",
       "Error: Invalid session type 'User': Matching variant not found"},
      {"interrupt_agent", Json{{"session_id", caller}}, "",
       "Error: Failed to interrupt session '" + caller + "': No active operation for session " + caller},
      {"send_message", Json{{"session_id", caller}, {"message", "hi"}}, "",
       "Error: Cannot send a message to the orchestrator's own session"},
      {"send_message", Json{{"session_id", caller}}, "", "Error: Missing or invalid 'message'"},
  };
  for (const auto& c : cases) {
    auto result = call(c.tool, c.arguments, c.from);
    EXPECT_EQ(text_of(result), c.text) << c.tool;
    EXPECT_EQ(result.is_error, true) << c.tool;
  }
}

TEST_F(OrchestratorTest, ListingShowsTheNewestUserAndScheduledSessionsWithTheirStatus) {
  for (int i = 0; i < 11; ++i) new_session(i % 2 ? SessionType::Scheduled : SessionType::User);
  const std::string sub = new_session(SessionType::SubAgent, NuvexMode::Auto, caller).id;
  auto m = manager();

  const std::string all = text_of(call("list_sessions", std::nullopt));
  EXPECT_TRUE(all.starts_with("Showing 10 of 12 session(s):\n\n- **test** (")) << all;
  EXPECT_EQ(all.find(sub), std::string::npos);

  struct Case {
    Json arguments;
    std::string first_line;
  } cases[] = {
      {Json{{"last_n", 0}}, "No sessions found."},
      {Json{{"last_n", -1}}, "Showing 10 of 12 session(s):"},
      {Json{{"last_n", 2.5}}, "Showing 10 of 12 session(s):"},
      {Json{{"last_n", "3"}}, "Showing 10 of 12 session(s):"},
      {Json{{"last_n", 30}}, "Showing 12 of 12 session(s):"},
      {Json{{"session_type", "sub_agent"}}, "Showing 1 of 1 session(s):"},
      {Json{{"session_type", "acp"}}, "No sessions found."},
  };
  for (const auto& c : cases) {
    const std::string out = text_of(call("list_sessions", c.arguments));
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line) << c.arguments.dump();
  }

  const std::string sub_only = text_of(call("list_sessions", Json{{"session_type", "sub_agent"}}));
  EXPECT_NE(sub_only.find("  Type: sub_agent | Status: ○ idle | Messages: 0 | Updated: "), std::string::npos)
      << sub_only;
  ASSERT_TRUE(m->get_or_create_agent(sub));
  EXPECT_NE(text_of(call("list_sessions", Json{{"session_type", "sub_agent"}})).find("Status: ✓ loaded"),
            std::string::npos);
  ASSERT_TRUE(m->try_register_cancel_token(sub, {}));
  EXPECT_NE(text_of(call("list_sessions", Json{{"session_type", "sub_agent"}})).find("Status: 🔄 busy"),
            std::string::npos);
  EXPECT_NE(text_of(call("view_session", Json{{"session_id", sub}})).find("Status: 🔄 busy"), std::string::npos);
}

TEST_F(OrchestratorTest, ViewingShowsTheFirstAndLastVisibleMessage) {
  const std::string id = new_session(SessionType::User).id;
  const std::string header_end = "Updated: ";
  EXPECT_NE(text_of(call("view_session", Json{{"session_id", id}})).find("\nNo messages in this session."),
            std::string::npos);

  ASSERT_TRUE(sessions->add_message(id, Message::user().with_text("first question"), {}));
  std::string one = text_of(call("view_session", Json{{"session_id", id}, {"mode", 7}}));
  EXPECT_NE(one.find("\n## First message\n[user]: first question"), std::string::npos) << one;
  EXPECT_EQ(one.find("## Last message"), std::string::npos);

  Message context = Message::user().with_text("per-turn context");
  context.metadata.turn_context = true;
  ASSERT_TRUE(sessions->add_message(id, context, {}));
  ASSERT_TRUE(sessions->add_message(id, Message::assistant().with_text("last answer"), {}));
  const std::string two = text_of(call("view_session", Json{{"session_id", id}}));
  EXPECT_TRUE(two.starts_with("# Session: test (" + id + ")\n\nType: user | Status: idle | Working dir: ")) << two;
  EXPECT_NE(two.find("[user]: first question\n\n*(0 messages omitted)*\n\n## Last message\n[assistant]: last answer"),
            std::string::npos)
      << two;
}

TEST_F(OrchestratorTest, SummarizingAsksTheOrchestratorsModelForTheCallersSession) {
  model({OpenAiReply::text("They talked about tests.")});
  const std::string id = new_session(SessionType::User).id;
  ASSERT_TRUE(sessions->add_message(id, Message::user().with_text("shall we test?"), {}));
  const std::string out = text_of(call("view_session", Json{{"session_id", id}, {"mode", "summarize"}}));
  EXPECT_NE(out.find("\n## Summary\n\nThey talked about tests."), std::string::npos) << out;
  ASSERT_EQ(server->calls().size(), 1u);
  EXPECT_NE(server->calls()[0].body.find("Summarize this conversation (1 messages):\\n\\n[user]: shall we test?"),
            std::string::npos)
      << server->calls()[0].body;
}

TEST_F(OrchestratorTest, AStartedAgentGetsAUserSessionInTheCallersModeAndTheCallersDirectory) {
  model({OpenAiReply::text("unused")});
  caller = new_session(SessionType::User, NuvexMode::Approve).id;
  const std::string out = text_of(call("start_agent", Json{{"working_dir", "."}, {"name", "helper"}}));
  const std::string prefix = "Started agent session 'helper' with ID: ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  const std::string id = out.substr(prefix.size(), out.find('\n') - prefix.size());
  EXPECT_TRUE(out.ends_with("\n\nUse send_message with this session_id to interact with it."));

  auto stored = sessions->get_session(id, false, {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_type, SessionType::User);
  EXPECT_EQ(stored->nuvex_mode, NuvexMode::Approve);
  EXPECT_EQ(stored->working_dir, fs::canonical(work.path()));
  EXPECT_FALSE(stored->parent_session_id);
  EXPECT_EQ(stored->provider_name, "openai");
  const auto loaded = manager()->list_active_session_ids();
  EXPECT_NE(std::ranges::find(loaded, id), loaded.end());

  fakes::write_file(work.path() / "file.txt", "x");
  struct Case {
    std::string dir;
    std::string text;
  } cases[] = {
      {"file.txt", "Error: 'file.txt' is not a directory"},
      {"missing", "Error: Invalid working directory 'missing': No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(call("start_agent", Json{{"working_dir", c.dir}})), c.text);
}

TEST_F(OrchestratorTest, AStartThatFailsAfterCreatingTheSessionLeavesNoSessionAndNoAgent) {
  // A provider this build's registry cannot make again.
  context.provider->set(std::make_shared<fakes::ScriptedProvider>("scripted"));
  client = std::make_shared<OrchestratorClient>(context);
  auto before = sessions->list_sessions({});
  ASSERT_TRUE(before);

  const std::string out = text_of(call("start_agent", Json{{"working_dir", work.path().string()}}));
  EXPECT_TRUE(out.starts_with("Error: Failed to create provider for new agent: ")) << out;

  auto after = sessions->list_sessions({});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
  EXPECT_EQ(manager()->list_active_session_ids(), std::vector<std::string>{});
  EXPECT_EQ(text_of(call("list_sessions", std::nullopt)).substr(0, 29), "Showing 1 of 1 session(s):\n\n-");
}

TEST_F(OrchestratorTest, InterruptingCancelsTheRegisteredOperationAndLeavesItRegistered) {
  auto m = manager();
  base::CancellationToken running;
  ASSERT_TRUE(m->try_register_cancel_token(caller, running));
  EXPECT_EQ(text_of(call("interrupt_agent", Json{{"session_id", caller}})),
            "Interrupted agent session '" + caller + "'.");
  EXPECT_TRUE(running.is_cancelled());
  EXPECT_TRUE(m->is_session_busy(caller));
}

TEST_F(OrchestratorTest, TheGuardForgetsTheTokenOnlyWhileArmed) {
  auto m = manager();
  base::CancellationToken token;
  ASSERT_TRUE(m->try_register_cancel_token(caller, token));
  { CancelTokenGuard armed(caller, m); }
  EXPECT_FALSE(m->is_session_busy(caller));
  EXPECT_FALSE(token.is_cancelled());

  ASSERT_TRUE(m->try_register_cancel_token(caller, token));
  {
    CancelTokenGuard disarmed(caller, m);
    disarmed.disarm();
  }
  EXPECT_TRUE(m->is_session_busy(caller));
}

TEST_F(OrchestratorTest, AnotherAgentsProviderGetsNoServerOfAProjectTheUserDoesNotTrust) {
  fakes::TempDir project{"orchestrator-project"};
  const fs::path plugin = project.path() / ".agents" / "plugins" / "tools";
  fs::create_directories(plugin);
  config::ExtensionConfig::Stdio untrusted{.name = "plugin-server", .cmd = "true"};
  untrusted.envs = config::Envs({{"PLUGIN_ROOT", plugin.string()}});
  config::ExtensionConfig::Stdio plain{.name = "plain-server", .cmd = "true"};
  session::Session stored;
  ASSERT_TRUE(session::EnabledExtensionsState({config::ExtensionConfig(untrusted), config::ExtensionConfig(plain)})
                  .to_extension_data(stored.extension_data));

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : extensions_for_other_agent(stored)) out.push_back(e.name());
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"plain-server"});
  ASSERT_TRUE(plugins::trust_project(project.path()));
  EXPECT_EQ(names(), (std::vector<std::string>{"plugin-server", "plain-server"}));
}

TEST_F(OrchestratorTest, AMessageRunsOneTurnOfTheTargetAndReturnsWhatItSaid) {
  model({OpenAiReply::text("target says hi")});
  const std::string target = new_session(SessionType::User).id;
  const std::string out = text_of(call("send_message", Json{{"session_id", target}, {"message", "hello"}}));
  EXPECT_EQ(out, "## Response from session " + target + "\n\ntarget says hi");
  EXPECT_FALSE(manager()->is_session_busy(target));
  ASSERT_EQ(server->calls().size(), 1u);
  EXPECT_NE(server->calls()[0].body.find("hello"), std::string::npos);
}

TEST_F(OrchestratorTest, ABusyTargetIsRefusedWithoutRunningATurn) {
  model({OpenAiReply::text("unused")});
  const std::string target = new_session(SessionType::User).id;
  ASSERT_TRUE(manager()->try_register_cancel_token(target, {}));
  EXPECT_EQ(text_of(call("send_message", Json{{"session_id", target}, {"message", "hello"}})),
            "Error: Session '" + target + "' is currently busy. Use interrupt_agent first, or wait.");
  EXPECT_TRUE(server->calls().empty());
}

TEST_F(OrchestratorTest, ADelegatedCallerMayMessageOnlyItsSiblings) {
  model({OpenAiReply::text("sibling here")});
  const std::string parent = caller;
  const std::string me = new_session(SessionType::SubAgent, NuvexMode::Auto, parent).id;
  const std::string sibling = new_session(SessionType::SubAgent, NuvexMode::Auto, parent).id;
  const std::string other_parent = new_session(SessionType::User).id;
  const std::string cousin = new_session(SessionType::SubAgent, NuvexMode::Auto, other_parent).id;
  const std::string orphan = new_session(SessionType::SubAgent).id;
  const std::string refused = "Error: Delegated tasks can only send messages to sibling delegated sessions";

  for (const auto& target : {parent, cousin, other_parent})
    EXPECT_EQ(text_of(call("send_message", Json{{"session_id", target}, {"message", "m"}}, me)), refused);
  EXPECT_EQ(text_of(call("send_message", Json{{"session_id", sibling}, {"message", "m"}}, orphan)),
            "Error: Delegated tasks without a parent session cannot send messages");
  EXPECT_EQ(text_of(call("send_message", Json{{"session_id", sibling}, {"message", "m"}}, me)),
            "## Response from session " + sibling + "\n\nsibling here");
}

TEST_F(OrchestratorTest, TheTargetsTurnRunsInTheStricterModeAndItsApprovalsAreDenied) {
  model({OpenAiReply::tool_call("call_1", "todo__todo_write", R"({"content":"- [ ] plan"})"),
         OpenAiReply::text("could not write")});
  caller = new_session(SessionType::User, NuvexMode::Approve).id;
  const std::string target = new_session(SessionType::User, NuvexMode::Auto).id;
  session::ExtensionData data;
  ASSERT_TRUE(
      session::EnabledExtensionsState({config::ExtensionConfig::Platform{.name = "todo"}}).to_extension_data(data));
  ASSERT_TRUE(sessions->update(target).extension_data(data).apply({}));

  const std::string out = text_of(call("send_message", Json{{"session_id", target}, {"message", "plan it"}}));
  EXPECT_TRUE(out.ends_with("could not write")) << out;
  ASSERT_EQ(server->calls().size(), 2u);
  EXPECT_NE(server->calls()[1].body.find("The tool call was denied: this delegated task runs in approve mode and "
                                         "nobody can answer an approval request."),
            std::string::npos)
      << server->calls()[1].body;
  auto stored = sessions->get_session(target, false, {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->nuvex_mode, NuvexMode::Auto);
  EXPECT_FALSE(session::TodoState::from_extension_data(stored->extension_data));
  auto agent = manager()->get_or_create_agent(target);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->nuvex_mode(), NuvexMode::Auto);
}

// Cancelling the calling tool call reports the cancel; an interruption of
// the target ends its turn and reports what it said until then.
TEST_F(OrchestratorTest, AStoppedTurnEndsTheCallAndReleasesTheTarget) {
  struct Case {
    bool by_parent;
    std::string text;
  } cases[] = {{true, "Error: Cancelled by parent session"}, {false, "Agent completed without producing text output."}};
  for (const auto& c : cases) {
    model({OpenAiReply::hanging()});
    const std::string target = new_session(SessionType::User).id;
    base::CancellationToken call_token;
    std::thread stopper([&] {
      server->holding().wait();
      if (c.by_parent) {
        call_token.cancel();
      } else {
        ToolCallContext from;
        from.session_id = caller;
        auto interrupted = client->call_tool(from, "interrupt_agent", Json{{"session_id", target}}, {});
        ASSERT_TRUE(interrupted);
        EXPECT_EQ(interrupted->is_error, false) << text_of(*interrupted);
      }
    });
    const std::string out =
        text_of(call("send_message", Json{{"session_id", target}, {"message", "wait"}}, {}, call_token));
    stopper.join();
    EXPECT_EQ(out, c.text) << c.by_parent;
    EXPECT_FALSE(manager()->is_session_busy(target));
  }
}

TEST_F(OrchestratorTest, AProviderFailureInTheTargetsTurnIsPartOfTheResponse) {
  model({OpenAiReply::error(400, "the model refuses")});
  const std::string target = new_session(SessionType::User).id;
  const std::string out = text_of(call("send_message", Json{{"session_id", target}, {"message", "go"}}));
  EXPECT_TRUE(out.starts_with("## Response from session " + target + "\n\n")) << out;
  EXPECT_NE(out.find("the model refuses"), std::string::npos) << out;
}

}  // namespace
}  // namespace nuvex::execution::orchestrator
