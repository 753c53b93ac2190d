// The relay of a paired user's message: real turns of a gateway session
// against a scripted loopback model, with a recording chat.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task_pool.hpp"
#include "core/agents/agent_fixture.hpp"
#include "core/execution/manager.hpp"
#include "core/gateway/handler/gateway_handler.hpp"
#include "core/gateway/pairing_store.hpp"
#include "core/plugins/trust.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/gateway_chat.hpp"
#include "fakes/recording_gateway.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::gateway {
namespace {

namespace fs = std::filesystem;
using base::Json;
using conversation::NuvexMode;
using fakes::OpenAiReply;
using testing::ScopedEnv;
using Texts = std::vector<std::string>;

constexpr const char* kReplyWordsText = "Please reply with: approve, approve always, deny, or deny always.";

class RelayTest : public agents::testing_support::AgentTest {
 protected:
  RelayTest() {
    auto config = agent_config();
    config.disable_session_naming = true;
    manager = execution::AgentManager::create(10, std::move(config));
    pairings = PairingStore::create();
    handler.emplace(manager, pairings, chat, GatewayConfig{"telegram", Json::object(), 0});
  }

  // The model plays `script`; the user's gateway session is created in
  // `mode` and paired.
  void start(std::vector<OpenAiReply> script, NuvexMode mode = NuvexMode::Auto) {
    model.emplace(std::move(script));
    host.emplace("OPENAI_HOST", model->origin().c_str());
    auto created = sessions->create_session(work.path(), "telegram/Ann", session::SessionType::Gateway, mode, {});
    ASSERT_TRUE(created) << created.error().full_message();
    session_id = created->id;
    ASSERT_TRUE(pairings->set(ann, Paired{session_id, 1}));
  }

  // Tools of the developer extension, with every call asked for.
  void with_shell() {
    ASSERT_TRUE(config::extensions::set_extension({true, config::ExtensionConfig::default_config()}).has_value());
    mode_setting.emplace("NUVEX_MODE", "approve");
  }

  base::Result<void> relay(const std::string& text) {
    return handler->relay_to_session(IncomingMessage{ann, text, {}, std::nullopt}, session_id);
  }
  // The relay on a task of its own, for turns that wait for an answer.
  base::JoinHandle<base::Result<void>> relay_in_background(std::string text) {
    return base::spawn([this, text = std::move(text)] { return relay(text); });
  }
  // The user's next chat message, as the receive loop hands it over.
  base::Result<void> reply(const std::string& text) {
    return handler->handle_message(IncomingMessage{ann, text, {}, std::nullopt});
  }

  bool waiting_for_answer() {
    std::lock_guard lock(handler->pending_confirmations()->mutex);
    return handler->pending_confirmations()->entries.contains(ann);
  }
  std::size_t open_requests() {
    std::lock_guard lock(handler->pending_confirmations()->mutex);
    auto entry = handler->pending_confirmations()->entries.find(ann);
    return entry == handler->pending_confirmations()->entries.end() ? 0 : entry->second.request_ids.size();
  }

  std::string touch(const char* name) { return "touch " + (work.path() / name).string(); }
  bool touched(const char* name) { return fs::exists(work.path() / name); }

  ScopedEnv provider{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key{"OPENAI_API_KEY", "sk-test"};
  ScopedEnv gateway_turns{"NUVEX_GATEWAY_MAX_TURNS", nullptr};
  ScopedEnv general_turns{"NUVEX_MAX_TURNS", nullptr};
  ScopedEnv state_machine{"NUVEX_STATE_MACHINE", nullptr};
  std::optional<ScopedEnv> mode_setting;
  std::optional<fakes::ScriptedOpenAiServer> model;
  std::optional<ScopedEnv> host;
  std::shared_ptr<execution::AgentManager> manager;
  std::shared_ptr<PairingStore> pairings;
  std::shared_ptr<fakes::RecordingGateway> chat = std::make_shared<fakes::RecordingGateway>();
  std::optional<GatewayHandler> handler;
  PlatformUser ann{"telegram", "42", "Ann"};
  std::string session_id;
};

TEST_F(RelayTest, AStreamedAnswerReachesTheChatAsOneTextAfterATypingIndicator) {
  start({OpenAiReply{200, fakes::chat_event("Hel") + fakes::chat_event("lo, ") + fakes::chat_event("Ann.") +
                              fakes::kChatEnd}});
  ASSERT_TRUE(relay("hi"));

  auto sent = chat->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.front().typing);
  EXPECT_EQ(chat->texts(), Texts{"Hello, Ann."});
  // The session took the configured provider and model before the turn.
  auto session = stored(session_id);
  EXPECT_EQ(session.provider_name, "openai");
  ASSERT_TRUE(session.model_config);
  EXPECT_EQ(session.model_config->model_name, "gpt-4o");
  ASSERT_EQ(model->calls().size(), 1u);
  EXPECT_NE(model->calls()[0].body.find(R"("role":"user","content":"hi)"), std::string::npos);
}

TEST_F(RelayTest, TextBeforeAToolCallGoesOutBeforeTheToolRunsAndToolResultsNeverReachTheChat) {
  start({OpenAiReply{200, fakes::chat_event("Looking it up.") +
                              OpenAiReply::tool_call("call_1", "no_such_tool", R"({"q":"x"})").body},
         OpenAiReply::text("Nothing found.")});
  ASSERT_TRUE(relay("find x"));
  EXPECT_EQ(chat->texts(), (Texts{"Looking it up.", "Nothing found."}));
}

TEST_F(RelayTest, TheTypingIndicatorRepeatsWhileTheModelIsSlow) {
  start({OpenAiReply::hanging(fakes::chat_event("Thinking"))});
  auto running = relay_in_background("hi");
  auto typing_sent = [&] {
    auto sent = chat->sent();
    return std::ranges::count_if(sent, [](const auto& s) { return s.typing; });
  };
  // The first goes out before the turn starts, the next one 4 s later.
  for (int i = 0; i < 200 && typing_sent() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(typing_sent(), 2);
  EXPECT_TRUE(chat->texts().empty());

  model.reset();  // the held call breaks off
  ASSERT_TRUE(running.join());
  // The indicator stopped before the turn's last word.
  EXPECT_EQ(chat->texts().size(), 1u);
  EXPECT_FALSE(chat->sent().back().typing);
}

TEST_F(RelayTest, ATurnWithoutTextEndsWithNoResponse) {
  start({OpenAiReply{200, fakes::chat_event("") + fakes::kChatEnd}});
  ASSERT_TRUE(relay("hi"));
  EXPECT_EQ(chat->texts(), Texts{"(No response)"});
}

TEST_F(RelayTest, AGatewayTurnMakesFiveModelCallsUnlessASettingSaysOtherwise) {
  // A model that never stops calling tools.
  struct Case {
    const char* general;
    std::size_t calls;
  } cases[] = {{nullptr, 5}, {"20", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general ? c.general : "unset");
    ScopedEnv general("NUVEX_MAX_TURNS", c.general);
    start({OpenAiReply::tool_call("call_1", "no_such_tool")});
    ASSERT_TRUE(relay("loop"));
    EXPECT_EQ(model->calls().size(), c.calls);
  }
}

TEST_F(RelayTest, AnErrorInTheStreamSendsOnlyTheErrorText) {
  start({OpenAiReply::text("half an answer")});
  // The answer streams, but the turn cannot store it: its session is gone.
  model->on_call([&](int) { ASSERT_TRUE(sessions->delete_session(session_id, {})); });
  ASSERT_TRUE(relay("hi"));
  auto texts = chat->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("\u26A0\uFE0F Agent error: ")) << texts[0];
  EXPECT_EQ(texts[0].find("half an"), std::string::npos);
}

TEST_F(RelayTest, AChangedExtensionListBuildsANewAgentAndAChangedProviderKeepsIt) {
  start({OpenAiReply::text("ok")});
  ASSERT_TRUE(relay("one"));
  auto first = manager->get_or_create_agent(session_id);
  ASSERT_TRUE(first);

  // Only the stored provider differs: the agent stays, the session is
  // brought back to the configured provider.
  ASSERT_TRUE(sessions->update(session_id).provider_name("anthropic").apply({}));
  ASSERT_TRUE(relay("two"));
  auto second = manager->get_or_create_agent(session_id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(stored(session_id).provider_name, "openai");

  ASSERT_TRUE(config::extensions::set_extension({true, config::ExtensionConfig::Platform{.name = "todo"}}).has_value());
  ASSERT_TRUE(relay("three"));
  auto third = manager->get_or_create_agent(session_id);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  auto state = session::EnabledExtensionsState::from_extension_data(stored(session_id).extension_data);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->extensions, config::extensions::get_enabled_extensions());
  EXPECT_TRUE(std::ranges::any_of(state->extensions, [](const auto& e) { return e.name() == "todo"; }));
  EXPECT_EQ(chat->texts(), (Texts{"ok", "ok", "ok"}));
}

TEST_F(RelayTest, AProjectsPluginServersJoinTheSessionOnlyOnceTheProjectIsTrusted) {
  fakes::write_file(work.path() / ".agents" / "plugins" / "local" / ".mcp.json",
                    R"({"mcpServers":{"s":{"command":"${PLUGIN_ROOT}/run"}}})");
  start({OpenAiReply::text("ok")});
  auto names = [&] {
    std::vector<std::string> out;
    if (auto state = session::EnabledExtensionsState::from_extension_data(stored(session_id).extension_data))
      for (const auto& e : state->extensions) out.push_back(e.name());
    return out;
  };

  auto first = handler->sync_session_config(session_id);
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_TRUE(*first);
  const auto untrusted = names();
  EXPECT_EQ(std::ranges::count(untrusted, "local:s"), 0);
  auto again = handler->sync_session_config(session_id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  ASSERT_TRUE(plugins::trust_project(work.path()));
  auto trusted = handler->sync_session_config(session_id);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(*trusted);
  auto after = names();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "local:s");
  after.pop_back();
  EXPECT_EQ(after, untrusted);
}

TEST_F(RelayTest, TheSessionTakesTheConfiguredModeAndAnUnreadableOneCountsAsApprove) {
  struct Case {
    const char* setting;
    NuvexMode mode;
  } cases[] = {{nullptr, NuvexMode::Auto}, {"chat", NuvexMode::Chat}, {"sometimes", NuvexMode::Approve}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    ScopedEnv mode("NUVEX_MODE", c.setting);
    start({OpenAiReply::text("ok")}, NuvexMode::SmartApprove);
    ASSERT_TRUE(relay("hi"));
    EXPECT_EQ(stored(session_id).nuvex_mode, c.mode);
  }
}

TEST_F(RelayTest, AnApprovedShellCallRunsAndADeniedOneDoesNot) {
  with_shell();
  // Either turn engine asks the same way.
  struct Case {
    const char* answer;
    const char* state_machine;
    bool runs;
  } cases[] = {{"approve", nullptr, true}, {" Deny ", nullptr, false}, {"approve", "1", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.state_machine ? ", state machine" : ""));
    ScopedEnv engine("NUVEX_STATE_MACHINE", c.state_machine);
    const std::string file = "ran-" + std::to_string(++n);
    const std::string command = touch(file.c_str());
    start({OpenAiReply::tool_call("call_1", "shell", Json{{"command", command}}.dump()), OpenAiReply::text("done")},
          NuvexMode::Approve);
    const std::size_t before = chat->texts().size();
    auto running = relay_in_background("run it");
    ASSERT_TRUE(chat->wait_for_texts(before + 1));
    EXPECT_EQ(chat->texts().back(), fakes::shell_approval_prompt(command));
    EXPECT_TRUE(waiting_for_answer());

    ASSERT_TRUE(reply(c.answer));
    ASSERT_TRUE(running.join());
    EXPECT_EQ(touched(file.c_str()), c.runs);
    EXPECT_EQ(chat->texts().back(), "done");
    EXPECT_FALSE(waiting_for_answer());
  }
}

TEST_F(RelayTest, AnythingButAReplyWordIsAnsweredWithTheReplyWordsAndNotRelayed) {
  with_shell();
  const std::string command = touch("maybe");
  start({OpenAiReply::tool_call("call_1", "shell", Json{{"command", command}}.dump()), OpenAiReply::text("done")},
        NuvexMode::Approve);
  auto running = relay_in_background("run it");
  ASSERT_TRUE(chat->wait_for_texts(1));

  ASSERT_TRUE(reply("maybe"));
  EXPECT_EQ(chat->texts().back(), kReplyWordsText);
  EXPECT_EQ(model->calls().size(), 1u);
  EXPECT_EQ(open_requests(), 1u);

  ASSERT_TRUE(reply("approve"));
  ASSERT_TRUE(running.join());
  EXPECT_TRUE(touched("maybe"));
}

TEST_F(RelayTest, TwoToolCallsOfOneTurnAreAskedAndAnsweredInOrder) {
  with_shell();
  const std::string first = touch("first");
  const std::string second = touch("second");
  start({OpenAiReply::tool_calls({{"call_1", "shell", Json{{"command", first}}.dump()},
                                  {"call_2", "shell", Json{{"command", second}}.dump()}}),
         OpenAiReply::text("done")},
        NuvexMode::Approve);
  auto running = relay_in_background("run both");
  ASSERT_TRUE(chat->wait_for_texts(1));
  EXPECT_EQ(chat->texts()[0], fakes::shell_approval_prompt(first));

  // The turn asks for the second call once the first is answered.
  ASSERT_TRUE(reply("approve"));
  ASSERT_TRUE(chat->wait_for_texts(2));
  EXPECT_EQ(chat->texts()[1], fakes::shell_approval_prompt(second));
  ASSERT_TRUE(reply("deny"));
  ASSERT_TRUE(running.join());

  EXPECT_TRUE(touched("first"));
  EXPECT_FALSE(touched("second"));
  EXPECT_FALSE(waiting_for_answer());
  EXPECT_EQ(chat->texts().back(), "done");
}

TEST_F(RelayTest, APromptThatCannotBeSentIsDeniedAndLeavesNothingWaiting) {
  with_shell();
  const std::string command = touch("undelivered");
  start({OpenAiReply::tool_call("call_1", "shell", Json{{"command", command}}.dump()), OpenAiReply::text("done")},
        NuvexMode::Approve);
  chat->fail_sends_when([](const fakes::RecordingGateway::Sent& sent) { return sent.text.starts_with("\U0001F510"); });
  ASSERT_TRUE(relay("run it"));
  EXPECT_FALSE(touched("undelivered"));
  EXPECT_FALSE(waiting_for_answer());
  // The prompt counted as sent, so the turn's end is its own text only.
  EXPECT_EQ(chat->texts(), Texts{"done"});
}

TEST_F(RelayTest, StoppingTheGatewayDeniesTheOpenApprovalAndTheTurnEnds) {
  with_shell();
  const std::string command = touch("stopped");
  start({OpenAiReply::tool_call("call_1", "shell", Json{{"command", command}}.dump()), OpenAiReply::text("done")},
        NuvexMode::Approve);
  auto running = relay_in_background("run it");
  ASSERT_TRUE(chat->wait_for_texts(1));

  handler->deny_pending_confirmations();
  ASSERT_TRUE(running.join());
  EXPECT_FALSE(touched("stopped"));
  EXPECT_FALSE(waiting_for_answer());
}

TEST_F(RelayTest, ATurnThatEndsWhileWaitingLeavesNoQuestionBehind) {
  with_shell();
  const std::string command = touch("never");
  start({OpenAiReply::tool_call("call_1", "shell", Json{{"command", command}}.dump()), OpenAiReply::text("hello again")},
        NuvexMode::Approve);
  auto running = relay_in_background("run it");
  ASSERT_TRUE(chat->wait_for_texts(1));
  {
    std::lock_guard lock(handler->pending_confirmations()->mutex);
    handler->pending_confirmations()->entries.at(ann).cancel_token.cancel();
  }
  ASSERT_TRUE(running.join());
  EXPECT_FALSE(waiting_for_answer());

  // The next message is a message again, not an answer.
  ASSERT_TRUE(reply("hello"));
  EXPECT_EQ(chat->texts().back(), "hello again");
  EXPECT_FALSE(touched("never"));
}

TEST_F(RelayTest, FailuresBeforeTheTurn) {
  start({OpenAiReply::text("ok")});
  // The first typing indicator is the relay's own failure: nothing reaches
  // the chat and the model is not asked.
  chat->fail_sends_when([](const fakes::RecordingGateway::Sent& sent) { return sent.typing; });
  EXPECT_FALSE(relay("hi"));
  EXPECT_TRUE(chat->sent().empty());
  EXPECT_TRUE(model->calls().empty());

  chat->fail_sends_when({});
  // A provider that is not set up.
  ScopedEnv other("NUVEX_PROVIDER", "anthropic");
  ScopedEnv no_key("ANTHROPIC_API_KEY", nullptr);
  ASSERT_TRUE(relay("hi"));
  auto texts = chat->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("\u26A0\uFE0F Failed to configure provider: ")) << texts[0];
  EXPECT_TRUE(model->calls().empty());
}

}  // namespace
}  // namespace nuvex::gateway
