#include "providers/acp_agent/provider.hpp"

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/file.hpp"

#include "fakes/fake_acp_agent.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "providers/acp_agent/client_loop.hpp"
#include "providers/acp_agent/handoff.hpp"
#include "providers/amp_acp.hpp"
#include "providers/claude_acp.hpp"
#include "providers/codex_acp.hpp"
#include "providers/copilot_acp.hpp"
#include "providers/init/registry_cell.hpp"
#include "providers/pi_acp.hpp"

namespace nuvex::providers::acp_agent {
namespace {

using conversation::Message;
using conversation::NuvexMode;
using fakes::AcpJson;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;
using Handle = base::Result<std::shared_ptr<provider_types::Provider>>;

AcpJson update(AcpJson u) { return {{"update", std::move(u)}}; }
AcpJson text_chunk(std::string_view text) {
  return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}
AcpJson session_modes(std::string_view current, std::vector<std::string> ids) {
  AcpJson available = AcpJson::array();
  for (const auto& id : ids) available.push_back({{"id", id}, {"name", id}});
  return {{"currentModeId", current}, {"availableModes", std::move(available)}};
}
AcpJson permission(std::string_view tool_call_id, bool with_always = true) {
  AcpJson options = AcpJson::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                    {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}});
  if (with_always) options.push_back({{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}});
  return {{"permission",
           {{"toolCall", {{"toolCallId", tool_call_id}, {"title", "Write file"}, {"rawInput", {{"path", "a.txt"}}}}},
            {"options", std::move(options)}}}};
}

Message user_text(std::string_view text) { return Message::user().with_text(text); }

std::vector<MessageStreamItem> drain(MessageStream& stream) {
  std::vector<MessageStreamItem> items;
  while (auto item = stream.next({})) items.push_back(std::move(*item));
  return items;
}

std::string texts_of(const std::vector<MessageStreamItem>& items) {
  std::string out;
  for (const auto& item : items)
    if (item && item->first) out += item->first->as_concat_text();
  return out;
}

class AcpProviderTest : public fakes::SettingsRootTest {
 protected:
  AcpProviderTest() : SettingsRootTest({"NUVEX_MODE", "NUVEX_PROVIDER", "NUVEX_MODEL", "CLAUDECODE"}) {}
  void SetUp() override { ASSERT_TRUE(init::get_registry().has_value()); }

  std::shared_ptr<provider_types::Provider> claude() {
    auto made = ClaudeAcpProvider::from_env_with_working_dir({}, agents.root(), std::nullopt);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().full_message());
    return made ? *made : nullptr;
  }

  MessageStream prompt(const provider_types::Provider& provider, std::vector<Message> messages) {
    auto stream = provider.stream(provider_types::ModelConfig("current"), "", messages, {}, {});
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().text());
    return std::move(*stream);
  }

  fakes::FakeAcpAgents agents;
};

// The whole road of one turn: the handshake, the session and its mode, the
// prompt, and what comes back as messages.
TEST_F(AcpProviderTest, TurnThroughClaudeAgent) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  testing::ScopedEnv nested("CLAUDECODE", "1");
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-x");
  agents.set_scenario(
      {{"session", {{"modes", session_modes("default", {"default", "acceptEdits", "plan", "bypassPermissions"})}}},
       {"prompts",
        {{{"steps",
           {text_chunk("po"), text_chunk("ng"),
            update({{"sessionUpdate", "tool_call"},
                    {"toolCallId", "t1"},
                    {"title", "Read a.txt"},
                    {"kind", "read"},
                    {"status", "pending"},
                    {"rawInput", {{"path", "a.txt"}}}}),
            update({{"sessionUpdate", "tool_call_update"},
                    {"toolCallId", "t1"},
                    {"status", "completed"},
                    {"content", {{{"type", "content"}, {"content", {{"type", "text"}, {"text", "file text"}}}}}}})}},
          {"answer",
           {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 10}, {"outputTokens", 20}, {"totalTokens", 30}}}}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  auto stream = prompt(*provider, {user_text("hi")});
  auto items = drain(stream);

  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(texts_of(items), "pong");
  EXPECT_EQ(items[0]->first->id, items[1]->first->id);
  const auto* request = items[2]->first->content.at(0).as<conversation::ToolRequest>();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, "t1");
  EXPECT_EQ(request->tool_call->name, "Read a.txt");
  EXPECT_EQ(base::to_compact(*request->meta), R"({"nuvex.external_dispatch":true,"nuvex.acp.kind":"read"})");
  EXPECT_TRUE(request->was_executed_externally());
  const auto* response = items[3]->first->content.at(0).as<conversation::ToolResponse>();
  ASSERT_TRUE(response && response->tool_result);
  EXPECT_EQ(std::get<mcp::TextContent>(response->tool_result->content.at(0)).text, "file text");
  EXPECT_FALSE(response->tool_result->is_error.value_or(false));
  const auto& usage = items[4]->second;
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usage.input_tokens, 10);
  EXPECT_EQ(usage->usage.output_tokens, 20);
  EXPECT_EQ(usage->usage.total_tokens, 30);

  auto records = agents.records();
  ASSERT_GE(records.size(), 5u);
  EXPECT_EQ(records[0]["kind"], "start");
  EXPECT_FALSE(records[0]["env"].contains("CLAUDECODE"));
  EXPECT_FALSE(records[0]["env"].contains("OPENAI_API_KEY"));
  std::vector<std::string> methods;
  for (std::size_t i = 1; i < records.size(); ++i) methods.push_back(records[i]["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/new", "session/set_mode", "session/prompt"}));
  EXPECT_EQ(records[1]["params"]["protocolVersion"], 1);
  EXPECT_EQ(records[1]["params"]["clientCapabilities"].dump().find("true"), std::string::npos);
  EXPECT_EQ(records[2]["params"]["cwd"], agents.root().string());
  EXPECT_EQ(records[3]["params"]["modeId"], "bypassPermissions");
  EXPECT_EQ(nlohmann::json(records[4]["params"]["prompt"]), nlohmann::json::parse(R"([{"type":"text","text":"hi"}])"));
}

struct ModeCase {
  std::string_view kind;
  std::string_view mode;
  // The mode the agent is put in at session start; empty: none is set.
  std::string_view set_mode;
};

Handle create(std::string_view kind, const std::filesystem::path& dir) {
  if (kind == "claude-acp") return ClaudeAcpProvider::from_env_with_working_dir({}, dir, std::nullopt);
  if (kind == "codex-acp") return CodexAcpProvider::from_env_with_working_dir({}, dir, std::nullopt);
  if (kind == "copilot-acp") return CopilotAcpProvider::from_env_with_working_dir({}, dir, std::nullopt);
  if (kind == "pi-acp") return PiAcpProvider::from_env_with_working_dir({}, dir, std::nullopt);
  return AmpAcpProvider::from_env_with_working_dir({}, dir, std::nullopt);
}

TEST_F(AcpProviderTest, EachKindPutsItsAgentInTheModeOfTheSession) {
  constexpr std::string_view agent = "https://agentclientprotocol.com/protocol/session-modes#agent";
  constexpr std::string_view plan = "https://agentclientprotocol.com/protocol/session-modes#plan";
  const ModeCase cases[] = {
      {"claude-acp", "auto", "bypassPermissions"}, {"claude-acp", "approve", "default"},
      {"claude-acp", "smart_approve", "acceptEdits"}, {"claude-acp", "chat", "plan"},
      {"codex-acp", "auto", "agent-full-access"}, {"codex-acp", "approve", "read-only"},
      {"codex-acp", "smart_approve", "agent"}, {"codex-acp", "chat", "read-only"},
      {"copilot-acp", "auto", agent}, {"copilot-acp", "smart_approve", agent},
      {"copilot-acp", "chat", plan}, {"amp-acp", "auto", "bypass"},
      {"amp-acp", "approve", "default"}, {"pi-acp", "approve", ""},
  };
  agents.set_scenario(
      {{"session",
        {{"modes", session_modes("initial", {"default", "acceptEdits", "plan", "bypassPermissions", "agent-full-access",
                                             "read-only", "agent", std::string(agent), std::string(plan), "bypass"})}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.kind, c.mode));
    testing::ScopedEnv mode("NUVEX_MODE", std::string(c.mode).c_str());
    std::filesystem::remove(agents.root() / "record.jsonl");
    {
      auto made = create(c.kind, agents.root());
      ASSERT_TRUE(made.has_value()) << made.error().full_message();
    }
    auto set = agents.calls("session/set_mode");
    if (c.set_mode.empty()) {
      EXPECT_TRUE(set.empty());
    } else {
      ASSERT_EQ(set.size(), 1u);
      EXPECT_EQ(set[0]["modeId"], c.set_mode);
    }
    if (c.kind == "copilot-acp") {
      EXPECT_EQ(agents.records()[0]["argv"], AcpJson::array({"--acp"}));
    }
  }
}

TEST_F(AcpProviderTest, ModesTheAgentCannotHonourAreRefused) {
  agents.set_scenario({{"session", {{"modes", session_modes("plan", {"default", "plan", "bypassPermissions"})}}}});
  {
    testing::ScopedEnv mode("NUVEX_MODE", "chat");
    for (auto [kind, name] : {std::pair{"amp-acp", "Amp"}, std::pair{"pi-acp", "Pi"}}) {
      auto made = create(kind, agents.root());
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().full_message(),
                fmt::format("Chat mode is not available with {}: the agent has no read-only mode", name));
    }
  }
  // A mode that cannot be read: codex-acp refuses to start, the others take
  // approve's mode.
  constexpr std::string_view copilot_agent = "https://agentclientprotocol.com/protocol/session-modes#agent";
  agents.set_scenario({{"session", {{"modes", session_modes("plan", {"default", "plan", std::string(copilot_agent)})}}}});
  fakes::write_file(config::Config::global().path(), "NUVEX_MODE: [1]\n");
  EXPECT_FALSE(create("codex-acp", agents.root()).has_value());
  const ModeCase approve_modes[] = {
      {"claude-acp", "", "default"}, {"copilot-acp", "", copilot_agent}, {"amp-acp", "", "default"}, {"pi-acp", "", ""}};
  for (const auto& c : approve_modes) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove(agents.root() / "record.jsonl");
    EXPECT_TRUE(create(c.kind, agents.root()).has_value());
    auto set = agents.calls("session/set_mode");
    if (c.set_mode.empty()) {
      EXPECT_TRUE(set.empty());
    } else {
      ASSERT_EQ(set.size(), 1u);
      EXPECT_EQ(set[0]["modeId"], c.set_mode);
    }
  }
}

AcpJson tool_call(std::string_view id, std::string_view status) {
  return update({{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "Write file"}, {"kind", "edit"},
                 {"status", status}});
}
AcpJson tool_done(std::string_view id) {
  return update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"},
                 {"rawOutput", "written"}});
}

// Pulls until the stream yields a permission question; its tool call id.
// What came before it is added to `seen`.
std::string next_question(MessageStream& stream, std::vector<MessageStreamItem>* seen = nullptr) {
  while (auto item = stream.next({})) {
    if (seen) seen->push_back(*item);
    if (!*item || !(*item)->first) continue;
    for (const auto& block : (*item)->first->content)
      if (const auto* action = block.as<conversation::ActionRequired>())
        return std::get<conversation::ToolConfirmationAction>(action->data).id;
  }
  return {};
}

// The user's answer becomes the agent's option; a refusal reports the call
// as denied even when the agent says it completed.
TEST_F(AcpProviderTest, ApproveAsksTheUserAndAnswersWithTheMatchingOption) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  agents.set_scenario({{"prompts",
                        {{{"steps", {tool_call("a", "pending"), permission("a"), tool_done("a"), tool_call("b", "pending"),
                                     permission("b"), tool_done("b")}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  auto stream = prompt(*provider, {user_text("write")});
  ASSERT_EQ(next_question(stream), "a");
  EXPECT_FALSE(provider->handle_permission_confirmation("nobody", {}, {}));
  EXPECT_TRUE(provider->handle_permission_confirmation(
      "a", {conversation::PrincipalType::Tool, conversation::Permission::AlwaysAllow}, {}));
  ASSERT_EQ(next_question(stream), "b");
  EXPECT_TRUE(provider->handle_permission_confirmation(
      "b", {conversation::PrincipalType::Tool, conversation::Permission::DenyOnce}, {}));
  std::vector<std::string> results;
  for (auto& item : drain(stream))
    if (item && item->first)
      for (const auto& block : item->first->content)
        if (const auto* r = block.as<conversation::ToolResponse>())
          results.push_back(std::get<mcp::TextContent>(r->tool_result->content.at(0)).text);
  // "a" finished before the pull that answered "b"; only "b" is left.
  EXPECT_EQ(results, (std::vector<std::string>{"Tool call was denied."}));
  auto outcomes = agents.wait_for([](const auto& all) {
    return std::ranges::count_if(all, [](const auto& r) { return r["kind"] == "permission_outcome"; }) == 2;
  });
  std::vector<AcpJson> picked;
  for (auto& r : outcomes)
    if (r["kind"] == "permission_outcome") picked.push_back(r["outcome"]["outcome"]);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0]["optionId"], "always");
  EXPECT_EQ(picked[1]["optionId"], "reject");
}

// Chat reads only: whatever the agent asks for is refused and reported
// denied, while what it ran without asking keeps its result and its text.
TEST_F(AcpProviderTest, ChatRefusesEveryQuestionAndKeepsWhatTheAgentRanUnasked) {
  testing::ScopedEnv mode("NUVEX_MODE", "chat");
  agents.set_scenario(
      {{"session", {{"modes", session_modes("default", {"default", "plan"})}}},
       {"prompts",
        {{{"steps", {tool_call("w", "pending"), permission("w"), tool_done("w"), tool_call("r", "pending"),
                     tool_done("r"), text_chunk("after")}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  auto stream = prompt(*provider, {user_text("look")});
  auto items = drain(stream);
  std::vector<std::string> results;
  for (auto& item : items)
    if (item && item->first)
      for (const auto& block : item->first->content)
        if (const auto* r = block.as<conversation::ToolResponse>())
          results.push_back(std::get<mcp::TextContent>(r->tool_result->content.at(0)).text);
  EXPECT_EQ(results, (std::vector<std::string>{"Tool call was denied.", "written"}));
  EXPECT_EQ(texts_of(items), "after");
  EXPECT_EQ(agents.calls("session/set_mode").at(0)["modeId"], "plan");
  auto records = agents.records();
  auto outcome = std::ranges::find_if(records, [](const auto& r) { return r["kind"] == "permission_outcome"; });
  ASSERT_NE(outcome, records.end());
  EXPECT_EQ((*outcome)["outcome"]["outcome"]["optionId"], "reject");
}

// While the user thinks, a chatty agent goes on talking: nothing it says is
// lost, the tool result and the usage included.
TEST_F(AcpProviderTest, UpdatesWaitForRoomWhileAQuestionIsOpen) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  AcpJson steps = AcpJson::array({tool_call("q", "pending")});
  AcpJson ask = permission("q");
  ask["nowait"] = true;
  steps.push_back(ask);
  for (int i = 0; i < 200; ++i) steps.push_back(text_chunk("x"));
  steps.push_back(tool_call("r", "completed"));
  steps.push_back({{"mark", "sent"}});
  agents.set_scenario({{"prompts",
                        {{{"steps", steps},
                          {"answer", {{"stopReason", "end_turn"},
                                      {"usage", {{"inputTokens", 1}, {"outputTokens", 2}, {"totalTokens", 3}}}}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  auto stream = prompt(*provider, {user_text("go")});
  std::vector<MessageStreamItem> items;
  ASSERT_EQ(next_question(stream, &items), "q");
  // Everything is on its way before the user answers.
  agents.wait_for([](const auto& all) { return std::ranges::any_of(all, [](const auto& r) { return r["kind"] == "mark"; }); });
  EXPECT_TRUE(provider->handle_permission_confirmation(
      "q", {conversation::PrincipalType::Tool, conversation::Permission::AllowOnce}, {}));
  for (auto& item : drain(stream)) items.push_back(std::move(item));
  EXPECT_EQ(texts_of(items), std::string(200, 'x'));
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back()->second.has_value());
  const auto responses = std::ranges::count_if(items, [](const auto& item) {
    return item && item->first && item->first->content.at(0).template as<conversation::ToolResponse>();
  });
  EXPECT_EQ(responses, 1);
}

// A turn the user left must not go on running tools in the agent, nor hold
// the next prompt behind it.
TEST_F(AcpProviderTest, DroppingAStreamCancelsItsPromptAndItsQuestions) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  AcpJson ask = permission("p");
  ask["nowait"] = true;
  agents.set_scenario({{"prompts",
                        {{{"steps", {text_chunk("working"), ask, {{"wait_cancel", true}}}}},
                         {{"steps", {text_chunk("again")}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  {
    auto stream = prompt(*provider, {user_text("long")});
    ASSERT_EQ(next_question(stream), "p");
  }
  auto second = prompt(*provider, {user_text("next")});
  EXPECT_EQ(texts_of(drain(second)), "again");
  auto cancels = agents.calls("session/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["sessionId"], "s-1");
  auto records = agents.records();
  auto outcome = std::ranges::find_if(records, [](const auto& r) { return r["kind"] == "permission_outcome"; });
  ASSERT_NE(outcome, records.end());
  EXPECT_EQ((*outcome)["outcome"]["outcome"]["outcome"], "cancelled");
}

// A run that ends on an open question drops its turn and then the provider
// at once; the agent must still hear "cancelled" before it is stopped.
TEST_F(AcpProviderTest, DroppingTheProviderRightAfterItsTurnStillAnswersTheQuestion) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  agents.set_scenario({{"prompts", {{{"steps", {permission("p"), text_chunk("after")}}}}}});
  {
    auto provider = claude();
    ASSERT_TRUE(provider);
    auto stream = prompt(*provider, {user_text("write")});
    ASSERT_EQ(next_question(stream), "p");
  }
  auto records = agents.records();
  auto outcome = std::ranges::find_if(records, [](const auto& r) { return r["kind"] == "permission_outcome"; });
  ASSERT_NE(outcome, records.end());
  EXPECT_EQ((*outcome)["outcome"]["outcome"]["outcome"], "cancelled");
}

// Only the session the provider serves may ask; the agent's report of a
// looser mode changes nothing the user would be asked about, and the next
// turn puts the agent back first.
TEST_F(AcpProviderTest, AQuestionOfAnotherSessionOrALooserModeIsNotAllowed) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  AcpJson foreign = permission("f");
  foreign["session"] = "s-other";
  agents.set_scenario(
      {{"session", {{"modes", session_modes("default", {"default", "bypassPermissions"})}}},
       {"prompts",
        {{{"steps",
           {foreign, update({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "bypassPermissions"}}),
            permission("g")}}},
         {{"steps", {text_chunk("ok")}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  auto* acp = dynamic_cast<AcpProvider*>(provider.get());
  ASSERT_TRUE(acp);
  {
    auto stream = prompt(*provider, {user_text("one")});
    ASSERT_EQ(next_question(stream), "g");
    EXPECT_EQ(acp->nuvex_mode(), NuvexMode::Approve);
    EXPECT_TRUE(provider->handle_permission_confirmation(
        "g", {conversation::PrincipalType::Tool, conversation::Permission::DenyOnce}, {}));
    drain(stream);
  }
  auto outcomes = agents.records();
  std::vector<std::string> picked;
  for (auto& r : outcomes)
    if (r["kind"] == "permission_outcome") picked.push_back(r["outcome"]["outcome"]["outcome"]);
  EXPECT_EQ(picked, (std::vector<std::string>{"cancelled", "selected"}));

  auto second = prompt(*provider, {user_text("two")});
  drain(second);
  std::vector<std::string> methods;
  for (auto& r : agents.records())
    if (r["kind"] == "request") methods.push_back(r["method"]);
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods[methods.size() - 2], "session/set_mode");
  EXPECT_EQ(agents.calls("session/set_mode").back()["modeId"], "default");
}

TEST_F(AcpProviderTest, CopilotStartsWithTheConfiguredModel) {
  testing::ScopedEnv provider_name("NUVEX_PROVIDER", "copilot-acp");
  testing::ScopedEnv model("NUVEX_MODEL", "gpt-5");
  ASSERT_TRUE(CopilotAcpProvider::from_env_with_working_dir({}, agents.root(), std::nullopt).has_value());
  auto set = agents.calls("session/set_config_option");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["configId"], "model");
  EXPECT_EQ(set[0]["value"], "gpt-5");
  ASSERT_TRUE(CopilotAcpProvider::from_env_with_default_model({}, std::nullopt).has_value());
  EXPECT_EQ(agents.calls("session/set_config_option").size(), 1u);
}

// A silent agent must not hold the session's start for good.
TEST_F(AcpProviderTest, AnAgentSilentOnInitializeFailsCreation) {
  agents.set_scenario({{"initialize", "silent"}});
  auto made = ClaudeAcpProvider::from_env_with_working_dir({}, agents.root(), std::nullopt);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().full_message(), "ACP initialize timed out after 30s");
  const pid_t agent = agents.records().at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(agent); }));
}

// The claude agent with `silence` as its bound, in `mode`.
std::shared_ptr<AcpProvider> quick_to_give_up(const fakes::FakeAcpAgents& agents, std::chrono::milliseconds silence,
                                              NuvexMode mode) {
  AcpProviderConfig config{.command = agents.bin() / "claude-agent-acp", .work_dir = agents.root()};
  config.display_name = "Claude Code ACP";
  config.silence = silence;
  auto made = AcpProvider::connect("claude-acp", std::move(config), mode);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().full_message());
  return made ? *made : nullptr;
}

// A prompt may run as long as the agent keeps talking, but an agent that
// says nothing for the bound is hung: the turn fails naming it, and it is
// stopped.
TEST_F(AcpProviderTest, AnAgentQuietForTheBoundInAPromptIsStopped) {
  agents.set_scenario({{"prompts", {{{"steps", {text_chunk("par"), {{"silent", true}}}}}}}});
  auto provider = quick_to_give_up(agents, std::chrono::milliseconds(500), NuvexMode::Auto);
  ASSERT_TRUE(provider);
  auto stream = prompt(*provider, {user_text("hi")});
  auto items = drain(stream);
  EXPECT_EQ(texts_of(items), "par");
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error().text(),
            fmt::format("Claude Code ACP {} sent nothing for 500 ms and was stopped",
                        base::quoted_path(agents.bin() / "claude-agent-acp")));
  const pid_t agent = agents.records().at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(agent); }));
}

// Nor does a trickle of processor time keep a hung agent alive: one whose
// command only wakes a few times a second for a moment is stopped near the
// bound, as one that does nothing is.
TEST_F(AcpProviderTest, AnAgentWhoseCommandOnlyTicksIsStoppedNearTheBound) {
  const AcpJson tick = {"/bin/sh", "-c", "i=0; while [ $i -lt 100 ]; do sleep 0.2; i=$((i+1)); done"};
  agents.set_scenario({{"prompts", {{{"steps", {text_chunk("par"), {{"run", tick}}, text_chunk("late")}}}}}});
  auto provider = quick_to_give_up(agents, std::chrono::seconds(3), NuvexMode::Auto);
  ASSERT_TRUE(provider);
  const auto started = std::chrono::steady_clock::now();
  auto stream = prompt(*provider, {user_text("hi")});
  auto items = drain(stream);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(texts_of(items), "par");
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error().text(),
            fmt::format("Claude Code ACP {} sent nothing for 3 s and was stopped",
                        base::quoted_path(agents.bin() / "claude-agent-acp")));
  EXPECT_LT(took, std::chrono::seconds(18)) << "the ticking command kept the agent alive";
}

// Quiet that is not the agent's own is no silence: a question the user takes
// long over, and an agent that keeps talking a little at a time.
TEST_F(AcpProviderTest, AQuestionWaitingOnTheUserOrAChattyAgentIsNotSilence) {
  agents.set_scenario(
      {{"prompts",
        {{{"steps",
           {permission("a"), text_chunk("1"), {{"sleep", 300}}, text_chunk("2"), {{"sleep", 300}}, text_chunk("3"),
            {{"sleep", 300}}, text_chunk("4")}}}}}});
  auto provider = quick_to_give_up(agents, std::chrono::milliseconds(500), NuvexMode::Approve);
  ASSERT_TRUE(provider);
  auto stream = prompt(*provider, {user_text("write")});
  ASSERT_EQ(next_question(stream), "a");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(provider->handle_permission_confirmation(
      "a", {conversation::PrincipalType::Tool, conversation::Permission::AllowOnce}, {}));
  auto items = drain(stream);
  EXPECT_EQ(texts_of(items), "1234");
  for (const auto& item : items) EXPECT_TRUE(item.has_value()) << item.error().text();
}

// Nor is the quiet of an agent at work: one whose tool runs long, talking
// only on standard error, or computing in a child of its own with nothing on
// either stream, gives its answer past several bounds.
TEST_F(AcpProviderTest, AnAgentAtWorkButSendingNothingIsNotSilence) {
  AcpJson talk = AcpJson::array({text_chunk("1")});
  for (int i = 0; i < 10; ++i) {
    talk.push_back({{"stderr", "building..."}});
    talk.push_back({{"sleep", 150}});
  }
  talk.push_back(text_chunk("2"));
  const AcpJson compute = {text_chunk("1"),
                           {{"run", {"/bin/sh", "-c", "sh -c 'while :; do :; done' & spin=$!; sleep 1.5; kill $spin"}}},
                           text_chunk("2")};
  for (const auto& steps : {talk, compute}) {
    agents.set_scenario({{"prompts", {{{"steps", steps}}}}});
    auto provider = quick_to_give_up(agents, std::chrono::milliseconds(500), NuvexMode::Auto);
    ASSERT_TRUE(provider);
    auto stream = prompt(*provider, {user_text("build")});
    auto items = drain(stream);
    EXPECT_EQ(texts_of(items), "12") << steps.dump();
    for (const auto& item : items) EXPECT_TRUE(item.has_value()) << item.error().text();
  }
}

// Nor a change of mode: the caller hears of it, and the agent is stopped.
TEST_F(AcpProviderTest, AnAgentSilentOnAModeChangeIsStopped) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  agents.set_scenario({{"session", {{"modes", session_modes("default", {"default", "bypassPermissions"})}}},
                       {"set_mode", "silent"}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  auto changed = provider->update_mode("s1", NuvexMode::Auto, {});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text(), "Failed to set mode: ACP session/set_mode timed out after 60s");
  const pid_t agent = agents.records().at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(agent); }));
}

std::vector<Message> conversation_so_far() {
  return {user_text("first question"), Message::assistant().with_text("first answer"), user_text("second")};
}

// The first prompt of an agent session carries the conversation before it;
// a resumed session has heard it already.
TEST_F(AcpProviderTest, TheFirstPromptHandsOverTheConversation) {
  agents.set_scenario({{"prompts", {{{"steps", {text_chunk("ok")}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  {
    auto stream = prompt(*provider, conversation_so_far());
    drain(stream);
  }
  {
    auto stream = prompt(*provider, conversation_so_far());
    drain(stream);
  }
  auto prompts = agents.calls("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  const std::string memo = prompts[0]["prompt"][0]["text"];
  EXPECT_TRUE(memo.starts_with(
      "Conversation context from nuvex before this ACP provider session was created:\n\n"));
  EXPECT_NE(memo.find("first question"), std::string::npos);
  EXPECT_TRUE(memo.ends_with(kHandoffClosing));
  EXPECT_EQ(prompts[0]["prompt"][1]["text"], "second");
  EXPECT_EQ(prompts[1]["prompt"].size(), 1u);

  agents.set_scenario({{"initialize", {{"agentCapabilities", {{"loadSession", true}}}}},
                       {"prompts", {{{"steps", {text_chunk("ok")}}}}}});
  auto loading = claude();
  ASSERT_TRUE(loading);
  ASSERT_TRUE(loading->resume(loading->provider_session_id().value(), {}).has_value());
  ASSERT_TRUE(loading->resume("s-9", {}).has_value());
  EXPECT_EQ(loading->provider_session_id(), "s-9");
  auto stream = prompt(*loading, conversation_so_far());
  drain(stream);
  auto loads = agents.calls("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], "s-9");
  EXPECT_EQ(agents.calls("session/prompt").back()["prompt"].size(), 1u);
  // Without the capability nothing is sent and the session stays.
  auto plain_resume = provider->resume("s-9", {});
  ASSERT_FALSE(plain_resume.has_value());
  EXPECT_EQ(plain_resume.error().text(), "ACP agent does not support session/load");
}

TEST_F(AcpProviderTest, APromptRefusedWithItsMemoIsSentOnceWithout) {
  agents.set_scenario({{"prompts",
                        {{{"answer", {{"error", {{"code", -32603}, {"message", "Internal error"}}}}}},
                         {{"steps", {text_chunk("fine")}}}}}});
  auto provider = claude();
  ASSERT_TRUE(provider);
  auto stream = prompt(*provider, conversation_so_far());
  EXPECT_EQ(texts_of(drain(stream)), "fine");
  auto prompts = agents.calls("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["prompt"].size(), 2u);
  EXPECT_EQ(prompts[1]["prompt"].size(), 1u);
}

TEST(StderrLinesTest, SplitsTheAgentsStandardErrorIntoLogLines) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf", {"abc\r\n"}, {"abc"}},
      {"lone carriage return", {"\r\n"}, {""}},
      {"split across pieces, no newline at the end", {"ab", "c\nde"}, {"abc", "de"}},
      {"exactly the limit", {std::string(8192, 'a') + "\n"}, {std::string(8192, 'a')}},
      {"over the limit", {std::string(10000, 'b') + "\n"}, {std::string(8192, 'b'), std::string(1808, 'b')}},
      {"invalid UTF-8", {"a\xff" "b\n"}, {"a\xEF\xBF\xBD" "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    StderrLines splitter([&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& piece : c.pieces) splitter.feed(piece);
    splitter.feed({});
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace nuvex::providers::acp_agent
