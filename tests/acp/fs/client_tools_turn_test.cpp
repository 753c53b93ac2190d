// The client-backed tools inside a real prompt turn: a client that declares
// files and terminals, a loopback model that calls the developer tools, and
// an editor that serves them from a temp folder and `sh -c`.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/file.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/acp_editor.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using fakes::OpenAiReply;
using testing::ScopedEnv;
namespace method = acp_sdk::client_method;

class ClientToolsTurn : public fakes::SettingsRootTest {
 protected:
  void serve(std::vector<OpenAiReply> replies, std::vector<acp_sdk::McpServer> mcp_servers = {}) {
    model_ = std::make_unique<fakes::ScriptedOpenAiServer>(std::move(replies));
    host_.emplace("OPENAI_HOST", model_->origin().c_str());
    AcpServerFactoryConfig config;
    config.config_dir = config::Paths::config_dir();
    server_ = std::make_unique<AcpServer>(std::move(config));
    auto agent = server_->create_agent();
    ASSERT_TRUE(agent) << agent.error().full_message();
    client_ = std::make_unique<fakes::FakeAcpClient>(std::make_shared<NuvexAcpHandler>(*agent));
    editor_ = std::make_unique<fakes::FakeEditor>(client_->script());

    acp_sdk::InitializeRequest init;
    init.client_capabilities.fs = {true, true, std::nullopt};
    init.client_capabilities.terminal = true;
    init.client_capabilities.elicitation = acp_sdk::ElicitationCapabilities{acp_sdk::Empty{}, {}, {}};
    ASSERT_TRUE((*client_)->initialize(init));
    acp_sdk::NewSessionRequest request;
    request.cwd = work_.path().string();
    request.mcp_servers = std::move(mcp_servers);
    auto created = (*client_)->new_session(request);
    ASSERT_TRUE(created);
    session_id_ = created->session_id;
  }
  void TearDown() override {
    editor_.reset();
    client_.reset();
    server_.reset();
  }

  acp_sdk::PromptRequest prompt(std::string text) {
    acp_sdk::PromptRequest r;
    r.session_id = session_id_;
    acp_sdk::TextContent block;
    block.text = std::move(text);
    r.prompt.push_back(std::move(block));
    return r;
  }
  std::vector<std::string> request_methods() {
    std::vector<std::string> out;
    for (const auto& r : client_->script().requests()) out.push_back(r.method);
    return out;
  }
  std::vector<Json> updates_of(std::string_view tool_call_id) {
    std::vector<Json> out;
    for (const auto& n : client_->script().notifications())
      if (n.method == method::kSessionUpdate && n.params["update"].value("toolCallId", std::string()) == tool_call_id)
        out.push_back(n.params["update"]);
    return out;
  }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  ScopedEnv naming_{"NUVEX_DISABLE_SESSION_NAMING", "true"};
  std::optional<ScopedEnv> host_;
  fakes::TempDir work_;
  std::unique_ptr<fakes::ScriptedOpenAiServer> model_;
  std::unique_ptr<AcpServer> server_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
  std::unique_ptr<fakes::FakeEditor> editor_;
  std::string session_id_;
};

TEST_F(ClientToolsTurn, TheModelsShellAndFileCallsRunInTheClient) {
  std::ofstream(work_.path() / "notes.txt") << "alpha\n";
  serve({OpenAiReply::tool_calls({{"call_1", "shell", R"({"command":"echo from-the-editor; exit 4"})"}}),
         OpenAiReply::tool_calls({{"call_2", "edit", R"({"path":"notes.txt","before":"alpha","after":"beta"})"}}),
         OpenAiReply::text("done")});
  auto answer = (*client_)->prompt(prompt("go"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stop_reason, acp_sdk::StopReason::EndTurn);

  EXPECT_EQ(request_methods(),
            (std::vector<std::string>{"terminal/create", "terminal/wait_for_exit", "terminal/output",
                                      "terminal/release", "fs/read_text_file", "fs/write_text_file"}));
  auto create = client_->script().requests().at(0).params;
  EXPECT_EQ(create["env"], (Json::array({Json{{"name", "AGENT_SESSION_ID"}, {"value", session_id_}}})));
  EXPECT_EQ(create["outputByteLimit"], 50000);
  EXPECT_EQ(create["cwd"], work_.path().string());
  EXPECT_EQ(base::read_file(work_.path() / "notes.txt").value_or(""), "beta\n");

  // The model sees the client's answers.
  auto calls = model_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].body.find("exit code: 4"), std::string::npos);
  EXPECT_NE(calls[1].body.find("from-the-editor"), std::string::npos);
  EXPECT_NE(calls[2].body.find("Edited notes.txt (1 lines -> 1 lines)"), std::string::npos);

  // The call's tool_call comes first, then the shell tool's own updates, then
  // the turn's final one, which does not repeat the output the terminal
  // already showed. The tool updates its call from its own thread, so what
  // keeps the tool_call first is the turn: it forwards the tool's updates in
  // the order of the call's stream.
  const auto first_of = [](const std::vector<Json>& updates, const auto& is) {
    return std::ranges::find_if(updates, is) - updates.begin();
  };
  auto shell = updates_of("call_1");
  ASSERT_GE(shell.size(), 4u);
  EXPECT_EQ(shell[0]["sessionUpdate"], "tool_call");
  const auto executing = first_of(shell, [](const Json& u) { return u.value("kind", "") == "execute"; });
  const auto terminal = first_of(shell, [](const Json& u) {
    return u.contains("content") && u["content"].is_array() && !u["content"].empty() &&
           u["content"][0].value("type", "") == "terminal";
  });
  EXPECT_LT(executing, terminal);
  EXPECT_LT(terminal, static_cast<std::ptrdiff_t>(shell.size()) - 1);
  EXPECT_EQ(shell.back()["status"], "failed");
  auto edit = updates_of("call_2");
  ASSERT_GE(edit.size(), 3u);
  const auto diff = first_of(edit, [](const Json& u) {
    return u.contains("content") && u["content"].is_array() && !u["content"].empty() &&
           u["content"][0].value("type", "") == "diff";
  });
  EXPECT_LT(diff, static_cast<std::ptrdiff_t>(edit.size()) - 1);
  EXPECT_EQ(edit.back()["status"], "completed");
  EXPECT_FALSE(edit.back().contains("content"));
}

// What the client took off the wire for the tool calls of the turn, in
// order: the calls' own updates by what they carry, and every request.
std::vector<std::string> wire_sequence(const std::vector<fakes::AcpMessage>& wire) {
  std::vector<std::string> out;
  for (const auto& m : wire) {
    if (m.method != method::kSessionUpdate) {
      out.push_back(m.method);
      continue;
    }
    const Json& u = m.params["update"];
    const std::string kind = u.value("sessionUpdate", std::string());
    if (kind != "tool_call" && kind != "tool_call_update") continue;
    std::string label = u.value("toolCallId", std::string()) + " ";
    if (kind == "tool_call") label += "tool_call";
    else if (u.contains("status")) label += "status " + u["status"].get<std::string>();
    else if (u.contains("locations")) label += "location " + u.value("kind", std::string());
    else if (u.contains("kind")) label += "kind " + u["kind"].get<std::string>();
    else if (u.contains("content") && u["content"].is_array() && !u["content"].empty())
      label += "content " + u["content"][0].value("type", std::string());
    else label += "other " + u.dump();
    out.push_back(std::move(label));
  }
  return out;
}

// Each update a client-backed tool makes of its call reaches the client
// after the call's tool_call and before the request to the client that
// follows it, although the turn sends the updates from its own thread and
// the tool its requests from another. The order is checked over several
// turns, as a race shows only now and then.
TEST_F(ClientToolsTurn, EveryUpdateOfAClientBackedCallComesBeforeTheRequestThatFollowsIt) {
  std::ofstream(work_.path() / "notes.txt") << "alpha\n";
  constexpr int kRounds = 5;
  std::vector<OpenAiReply> replies;
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = std::to_string(round);
    const std::string from = round % 2 == 0 ? "alpha" : "beta", to = round % 2 == 0 ? "beta" : "alpha";
    replies.push_back(OpenAiReply::tool_call("sh" + n, "shell", R"({"command":"echo hi"})"));
    replies.push_back(OpenAiReply::tool_call("rd" + n, "read", R"({"path":"notes.txt"})"));
    replies.push_back(OpenAiReply::tool_call("wr" + n, "write", R"({"path":"new.txt","content":"x\n"})"));
    replies.push_back(OpenAiReply::tool_call(
        "ed" + n, "edit", R"({"path":"notes.txt","before":")" + from + R"(","after":")" + to + R"("})"));
    replies.push_back(OpenAiReply::text("done"));
  }
  serve(std::move(replies));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = client_->wire().size();
    auto answer = (*client_)->prompt(prompt("go"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->stop_reason, acp_sdk::StopReason::EndTurn);
    auto wire = client_->wire();
    wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string n = std::to_string(round);
    const std::string sh = "sh" + n + " ", rd = "rd" + n + " ", wr = "wr" + n + " ", ed = "ed" + n + " ";
    EXPECT_EQ(wire_sequence(wire), (std::vector<std::string>{
                                       sh + "tool_call",
                                       sh + "kind execute",
                                       "terminal/create",
                                       sh + "content terminal",
                                       "terminal/wait_for_exit",
                                       "terminal/output",
                                       "terminal/release",
                                       sh + "status completed",
                                       rd + "tool_call",
                                       rd + "location read",
                                       "fs/read_text_file",
                                       rd + "status completed",
                                       wr + "tool_call",
                                       wr + "location edit",
                                       "fs/write_text_file",
                                       wr + "content diff",
                                       wr + "status completed",
                                       ed + "tool_call",
                                       ed + "location edit",
                                       "fs/read_text_file",
                                       "fs/write_text_file",
                                       ed + "content diff",
                                       ed + "status completed",
                                   }));
  }
}

TEST_F(ClientToolsTurn, CancellingTheTurnKillsAndReleasesTheClientsTerminal) {
  serve({OpenAiReply::tool_call("call_1", "shell", R"({"command":"sleep 30"})"), OpenAiReply::text("never")});
  std::optional<acp_sdk::CallResult<acp_sdk::PromptResponse>> answer;
  std::thread turn([&] { answer = (*client_)->prompt(prompt("wait")); });
  ASSERT_TRUE(client_->script().wait_for_requests(2));  // create, wait_for_exit
  ASSERT_TRUE(editor_->any_running());
  ASSERT_TRUE((*client_)->cancel(acp_sdk::CancelNotification{session_id_, std::nullopt}));
  turn.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->stop_reason, acp_sdk::StopReason::Cancelled);
  // The kill and the release may still be on their way when the answer is.
  ASSERT_TRUE(client_->script().wait_for_requests(4));
  EXPECT_EQ(request_methods(), (std::vector<std::string>{"terminal/create", "terminal/wait_for_exit", "terminal/kill",
                                                         "terminal/release"}));
  EXPECT_TRUE(fakes::eventually([&] { return editor_->live_terminals() == 0u; }));
}

TEST_F(ClientToolsTurn, AServersProgressLogAndFormQuestionReachTheClientAndTheAnswerGoesBack) {
  const Json form{{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}, {"required", {"name"}}};
  const Json script{
      {"tools", Json::array({{{"name", "ask"}, {"description", "asks"}, {"inputSchema", {{"type", "object"}}}}})},
      {"calls",
       {{"ask",
         {{"progress", 1},
          {"log", 1},
          {"requests", Json::array({{{"method", "elicitation/create"},
                                     {"params", {{"message", "Your name?"}, {"requestedSchema", form}}}}})},
          {"result", {{"content", Json::array({{{"type", "text"}, {"text", "asked"}}})}}}}}}}};
  const auto script_path = work_.path() / "script.json";
  std::ofstream(script_path) << script.dump();
  acp_sdk::McpServerStdio server;
  server.name = "quiz";
  server.command = NUVEX_FAKE_MCP_SERVER;
  server.env.push_back({"FAKE_MCP_SCRIPT", script_path.string(), std::nullopt});

  serve({OpenAiReply::tool_call("call_1", "quiz__ask", "{}"), OpenAiReply::text("thanks")}, {server});
  client_->script().answer(std::string(method::kElicitationCreate),
                           Json{{"action", "accept"}, {"content", {{"name", "Ada"}}}});
  auto answer = (*client_)->prompt(prompt("quiz me"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stop_reason, acp_sdk::StopReason::EndTurn);

  auto requests = client_->script().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, method::kElicitationCreate);
  EXPECT_EQ(requests[0].params["message"], "Your name?");
  EXPECT_EQ(requests[0].params["mode"], "form");

  std::vector<std::string> shown;
  for (const auto& u : updates_of("call_1"))
    if (u.contains("_meta") && u["_meta"].contains("toolNotification")) {
      EXPECT_EQ(u["status"], "in_progress");
      shown.push_back(u["_meta"]["toolNotification"]["type"]);
    }
  EXPECT_EQ(shown, (std::vector<std::string>{"progress", "message"}));
  // The server got the client's answer, and the model sees what it made of it.
  auto calls = model_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find("Ada"), std::string::npos) << calls[1].body;
}

TEST_F(ClientToolsTurn, ALoadReplaysTheTailOfTheConversationAndSaysHowMuchItSkipped) {
  serve({OpenAiReply::text("first answer"), OpenAiReply::text("second answer")});
  ASSERT_TRUE((*client_)->prompt(prompt("one")));
  ASSERT_TRUE((*client_)->prompt(prompt("two")));

  auto other = server_->create_agent();
  ASSERT_TRUE(other);
  fakes::FakeAcpClient reader(std::make_shared<NuvexAcpHandler>(*other));
  acp_sdk::LoadSessionRequest load;
  load.session_id = session_id_;
  load.cwd = work_.path().string();
  load.meta = Json{{"replayTail", 2}};
  auto loaded = reader->load_session(load);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->meta);
  EXPECT_EQ((*loaded->meta)["replaySkipped"], 2);
  std::vector<std::string> replayed;
  for (const auto& n : reader.script().notifications()) {
    const Json& u = n.params["update"];
    const std::string kind = u.value("sessionUpdate", std::string());
    if (kind.ends_with("_message_chunk")) replayed.push_back(kind + ":" + u["content"]["text"].get<std::string>());
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"user_message_chunk:two", "agent_message_chunk:second answer"}));
}

}  // namespace
}  // namespace nuvex::acp
