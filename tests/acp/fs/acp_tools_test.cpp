#include "acp/fs/acp_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acp/tool_calls/carried_update.hpp"
#include "acp_sdk/types/methods.hpp"
#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/file.hpp"
#include "core/agents/agent_fixture.hpp"
#include "core/tools/developer/developer_client.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/acp_editor.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp::fs {
namespace {

using base::Json;
namespace method = acp_sdk::client_method;

std::string text_of(const mcp::CallToolResult& result, std::size_t i = 0) {
  if (i >= result.content.size()) return "<no item " + std::to_string(i) + ">";
  const auto* text = std::get_if<mcp::TextContent>(&result.content[i]);
  return text ? text->text : "<not text>";
}

std::string slurp(const std::filesystem::path& path) {
  auto read = base::read_file(path);
  return read ? *read : "<unreadable>";
}

void spit(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

class AcpToolsTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    catcher_ = std::make_shared<fakes::ClientConnectionCatcher>();
    auto caught = catcher_->connection();
    client_ = std::make_unique<fakes::FakeAcpClient>(catcher_);
    editor_ = std::make_unique<fakes::FakeEditor>(client_->script());
    ASSERT_TRUE(client_->connection().notify("test/hello", Json::object()));
    connection_ = caught.get();
    auto developer = tools::developer::DeveloperClient::create({});
    ASSERT_TRUE(developer) << developer.error().message();
    developer_ = std::move(*developer);
  }
  void TearDown() override {
    editor_.reset();
    (void)client_->finish();
  }

  AcpTools tools(ClientToolCapabilities capabilities = {true, true, true}) {
    return AcpTools(developer_, "sess-1", connection_, capabilities);
  }
  ToolCallContext context(std::optional<std::string> request_id = "call-1") const {
    ToolCallContext c;
    c.session_id = "sess-1";
    c.working_dir = dir_.path();
    c.tool_call_request_id = std::move(request_id);
    return c;
  }
  fakes::ScriptedAcpClient& script() { return client_->script(); }

  // The messages of the client after the test's hello: method names, with
  // "update:" and the update's distinguishing field for session updates.
  std::vector<Json> client_log() {
    std::vector<Json> out;
    for (const auto& m : script().messages()) {
      if (m.method == "test/hello") continue;
      out.push_back(Json{{"method", m.method}, {"params", m.params}});
    }
    return out;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& m : client_log()) {
      std::string name = m["method"];
      if (name == method::kSessionUpdate) {
        const auto& u = m["params"]["update"];
        name = "update:" + (u.contains("kind")      ? u["kind"].get<std::string>()
                            : u.contains("content") ? u["content"][0]["type"].get<std::string>()
                                                    : std::string("?"));
      }
      out.push_back(name);
    }
    return out;
  }
  std::vector<Json> updates() {
    std::vector<Json> out;
    for (const auto& m : client_log())
      if (m["method"] == method::kSessionUpdate) out.push_back(m["params"]);
    return out;
  }
  std::vector<Json> requests_of(std::string_view name) {
    std::vector<Json> out;
    for (const auto& m : client_log())
      if (m["method"] == name) out.push_back(m["params"]);
    return out;
  }
  // Updates sent last may still be on their way when a call returns.
  std::vector<Json> updates_when(std::size_t count) {
    for (int i = 0; i < 500 && updates().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return updates();
  }
  bool settle(std::size_t messages) {
    for (int i = 0; i < 500; ++i) {
      if (client_log().size() >= messages) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fakes::TempDir dir_;
  std::shared_ptr<fakes::ClientConnectionCatcher> catcher_;
  std::unique_ptr<fakes::FakeAcpClient> client_;
  std::unique_ptr<fakes::FakeEditor> editor_;
  acp_sdk::ClientConnection connection_;
  std::shared_ptr<tools::developer::DeveloperClient> developer_;
};

std::vector<std::string> names(const mcp::ListToolsResult& listed) {
  std::vector<std::string> out;
  for (const auto& t : listed.tools) out.push_back(t.name);
  return out;
}

// ---- listing and routing ----

TEST_F(AcpToolsTest, ListsTheDeveloperToolsWithReadFirstOnlyForAClientThatReads) {
  auto inner = developer_->list_tools("sess-1", std::nullopt, {});
  ASSERT_TRUE(inner);
  const auto developer_names = names(*inner);
  struct Case {
    const char* name;
    ClientToolCapabilities capabilities;
    bool read_listed;
  };
  for (const Case& c : {Case{"read only", {true, false, false}, true}, Case{"write only", {false, true, false}, false},
                        Case{"terminal only", {false, false, true}, false}}) {
    SCOPED_TRACE(c.name);
    auto listed = tools(c.capabilities).list_tools("sess-1", std::nullopt, {});
    ASSERT_TRUE(listed);
    auto want = developer_names;
    if (c.read_listed) want.insert(want.begin(), "read");
    EXPECT_EQ(names(*listed), want);
  }

  const mcp::Tool read = read_tool();
  EXPECT_EQ(read.description, "Read a text file from disk.");
  EXPECT_EQ(read.input_schema["title"], "FileReadParams");
  EXPECT_EQ(read.input_schema["type"], "object");
  EXPECT_EQ(read.input_schema["required"], Json::array({"path"}));
  EXPECT_EQ(read.input_schema["properties"]["path"]["description"], "Absolute path to the file to read.");
  EXPECT_EQ(read.input_schema["properties"]["line"]["minimum"], 1);
  EXPECT_EQ(read.input_schema["properties"]["limit"]["description"], "Maximum number of lines to read.");
  EXPECT_EQ(read.annotations, (Json{{"title", "Read"},
                                    {"readOnlyHint", true},
                                    {"destructiveHint", false},
                                    {"idempotentHint", false},
                                    {"openWorldHint", false}}));
  EXPECT_FALSE(read.title || read.output_schema || read.icons || read.meta);
}

TEST_F(AcpToolsTest, TheOtherSlotsAreTheInnerClientsOrClosed) {
  auto t = tools();
  EXPECT_EQ(t.get_info()->server_info, developer_->get_info()->server_info);
  EXPECT_EQ(t.get_instructions("sess-1", "/"), developer_->get_info()->instructions);
  auto prompts = t.list_prompts("sess-1", std::nullopt, {});
  ASSERT_FALSE(prompts);
  EXPECT_EQ(prompts.error().kind, mcp::ServiceError::Kind::TransportClosed);
  EXPECT_FALSE(t.list_resources("sess-1", std::nullopt, {}));
  EXPECT_FALSE(t.read_resource("sess-1", "file:///x", {}));
  EXPECT_FALSE(t.get_prompt("sess-1", "p", Json::object(), {}));
  auto notifications = t.subscribe();
  EXPECT_FALSE(notifications.recv().has_value());
}

TEST_F(AcpToolsTest, AClientThatWritesButCannotReadGetsWriteWhileEditStaysLocal) {
  auto t = tools({false, true, false});
  spit(dir_.path() / "a.txt", "one\n");

  auto wrote = t.call_tool(context(), "write", Json{{"path", "b.txt"}, {"content", "x\ny\n"}}, {});
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->meta, (Json{{"_nuvex/acp-aware", true}}));
  EXPECT_EQ(requests_of(method::kFsWriteTextFile).size(), 1u);

  auto edited = t.call_tool(context(), "edit", Json{{"path", "a.txt"}, {"before", "one"}, {"after", "two"}}, {});
  ASSERT_TRUE(edited);
  EXPECT_EQ(slurp(dir_.path() / "a.txt"), "two\n");
  EXPECT_NE(edited->meta, (Json{{"_nuvex/acp-aware", true}}));
  EXPECT_TRUE(requests_of(method::kFsReadTextFile).empty());
  EXPECT_EQ(requests_of(method::kFsWriteTextFile).size(), 1u);

  // Names are matched exactly: "Write" is the developer client's to refuse.
  auto other = t.call_tool(context(), "Write", Json{{"path", "c.txt"}, {"content", ""}}, {});
  EXPECT_EQ(requests_of(method::kFsWriteTextFile).size(), 1u);
  if (other) {
    EXPECT_TRUE(other->is_error.value_or(false));
  }
}

// ---- shell ----

TEST_F(AcpToolsTest, ShellRunsInAClientTerminalInTheOrderTheClientCanFollow) {
  auto result =
      tools().call_tool(context(), "shell", Json{{"command", "echo out; echo $AGENT_SESSION_ID; exit 3"}}, {});
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(text_of(*result, 0), "exit code: 3");
  EXPECT_EQ(text_of(*result, 1), "out\nsess-1\n");
  EXPECT_TRUE(result->is_error.value_or(false));
  EXPECT_EQ(result->meta, (Json{{"_nuvex/acp-aware", true}}));

  EXPECT_EQ(methods(), (std::vector<std::string>{"update:execute", "terminal/create", "update:terminal",
                                                 "terminal/wait_for_exit", "terminal/output", "terminal/release"}));
  auto create = requests_of(method::kTerminalCreate).at(0);
  EXPECT_EQ(create["sessionId"], "sess-1");
  EXPECT_EQ(create["env"], (Json::array({Json{{"name", "AGENT_SESSION_ID"}, {"value", "sess-1"}}})));
  EXPECT_EQ(create["outputByteLimit"], 50000);
  EXPECT_EQ(create["cwd"], dir_.path().string());
  EXPECT_FALSE(create.contains("args"));
  auto terminal = updates().at(1)["update"];
  EXPECT_EQ(terminal["toolCallId"], "call-1");
  EXPECT_EQ(terminal["sessionUpdate"], "tool_call_update");
  EXPECT_EQ(terminal["content"][0]["terminalId"], requests_of(method::kTerminalRelease).at(0)["terminalId"]);
  EXPECT_FALSE(terminal.contains("status"));
  EXPECT_EQ(editor_->live_terminals(), 0u);
}

TEST_F(AcpToolsTest, ShellReadsTheExitCodeAsTheClientReportsIt) {
  struct Case {
    const char* name;
    Json output;
    std::string first, second;
    bool is_error;
  };
  const Case cases[] = {
      {"signal, no code", Json{{"output", "partial"}, {"truncated", false}, {"exitStatus", {{"signal", "SIGTERM"}}}},
       "exit code: 0", "partial", false},
      {"no exit status", Json{{"output", ""}, {"truncated", false}}, "exit code: 0", "", false},
      {"code 0, empty output", Json{{"output", ""}, {"truncated", false}, {"exitStatus", {{"exitCode", 0}}}},
       "exit code: 0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script().answer(std::string(method::kTerminalOutput), c.output);
    auto result = tools().call_tool(context(), "shell", Json{{"command", "true"}}, {});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->content.size(), 2u);
    EXPECT_EQ(text_of(*result, 0), c.first);
    EXPECT_EQ(text_of(*result, 1), c.second);
    EXPECT_EQ(result->is_error, c.is_error);
  }
}

TEST_F(AcpToolsTest, ShellKillsACommandAtItsTimeOutAndSaysSo) {
  auto result = tools().call_tool(context(), "shell", Json{{"command", "sleep 30"}, {"timeout_secs", 1}}, {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(text_of(*result, 1).ends_with("\n\nCommand timed out after 1 seconds")) << text_of(*result, 1);
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"update:execute", "terminal/create", "update:terminal", "terminal/wait_for_exit",
                                      "terminal/kill", "terminal/output", "terminal/release"}));
}

TEST_F(AcpToolsTest, ShellFailuresOfTheClientAreMcpErrorsAndTheTerminalIsStillReleased) {
  const jsonrpc::ErrorObject refusal{-32603, "Internal error", Json("nope")};
  struct Case {
    const char* name;
    std::string_view failing;
    std::string prefix;
    bool released;
  };
  const Case cases[] = {
      {"create", method::kTerminalCreate, "failed to create terminal: ", false},
      {"wait", method::kTerminalWaitForExit, "failed to wait for terminal exit: ", true},
      {"output", method::kTerminalOutput, "failed to get terminal output: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto releases = requests_of(method::kTerminalRelease).size();
    script().answer(std::string(c.failing), std::unexpected(refusal));
    auto result = tools().call_tool(context(), "shell", Json{{"command", "true"}}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, mcp::ServiceError::Kind::Remote);
    EXPECT_EQ(result.error().remote.code, -32603);
    EXPECT_EQ(result.error().remote.message,
              c.prefix + "Error { code: -32603, message: \"Internal error\", data: Some(\"nope\") }");
    EXPECT_EQ(requests_of(method::kTerminalRelease).size(), releases + (c.released ? 1 : 0));
  }
  // A failed release is logged only.
  script().answer(std::string(method::kTerminalRelease), std::unexpected(refusal));
  auto result = tools().call_tool(context(), "shell", Json{{"command", "echo fine"}}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result, 1), "fine\n");
}

TEST_F(AcpToolsTest, ACancelledShellCallKillsAndReleasesItsTerminal) {
  base::CancellationToken token;
  auto t = tools();
  std::optional<mcp_client::ServiceResult<mcp::CallToolResult>> result;
  std::thread call([&] { result = t.call_tool(context(), "shell", Json{{"command", "sleep 30"}}, token); });
  ASSERT_TRUE(settle(4));  // execute, create, terminal, wait
  ASSERT_TRUE(editor_->any_running());
  token.cancel();
  call.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(methods(), (std::vector<std::string>{"update:execute", "terminal/create", "update:terminal",
                                                 "terminal/wait_for_exit", "terminal/kill", "terminal/release"}));
  EXPECT_EQ(editor_->live_terminals(), 0u);
}

// Inside a turn a call waits for the turn to send each of its updates; it
// is never held by a turn that cannot: one that stopped reading the call's
// notifications, or one that took an update off without sending it and
// then cancelled the call.
TEST_F(AcpToolsTest, ACallInATurnIsNotHeldByATurnThatCannotSendItsUpdates) {
  {
    SCOPED_TRACE("nobody reads the notifications");
    auto c = context();
    c.notification_emitter = base::channel<mcp::ServerNotification>(agents::kToolCallNotificationCapacity).sender;
    auto result = tools().call_tool(c, "shell", Json{{"command", "echo hi"}}, {});
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(text_of(*result, 1), "hi\n");
    EXPECT_EQ(methods(), (std::vector<std::string>{"terminal/create", "terminal/wait_for_exit", "terminal/output",
                                                   "terminal/release"}));
  }
  {
    SCOPED_TRACE("the update is taken off and the call cancelled");
    const std::size_t before = client_log().size();
    auto [tx, rx] = base::channel<mcp::ServerNotification>(agents::kToolCallNotificationCapacity);
    auto c = context();
    c.notification_emitter = std::move(tx);
    base::CancellationToken token;
    auto t = tools();
    auto call = std::async(std::launch::async, [&] {
      return t.call_tool(c, "shell", Json{{"command", "echo hi"}}, token);
    });
    auto taken = rx.recv({}, base::deadline_after(std::chrono::seconds(30)));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->method, tool_calls::kCarriedToolCallUpdate);
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // waits for the turn
    token.cancel();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(call.get());
    EXPECT_EQ(client_log().size(), before);  // no terminal was made
  }
}

TEST_F(AcpToolsTest, BadShellArgumentsAreAToolResultAndReachNoClient) {
  auto missing = tools().call_tool(context(), "shell", std::nullopt, {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(text_of(*missing), "Error: Missing arguments");
  auto wrong = tools().call_tool(context(), "shell", Json{{"cmd", "ls"}}, {});
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(text_of(*wrong).starts_with("Error: Failed to parse arguments: ")) << text_of(*wrong);
  EXPECT_TRUE(wrong->is_error.value_or(false));
  EXPECT_EQ(wrong->meta, (Json{{"_nuvex/acp-aware", true}}));
  EXPECT_TRUE(client_log().empty());
}

TEST_F(AcpToolsTest, AShellWithoutAWorkingDirectoryOrRequestIdSendsNoCwdAndNoUpdates) {
  auto c = context(std::nullopt);
  c.working_dir.reset();
  auto result = tools().call_tool(c, "shell", Json{{"command", "echo hi"}}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result, 1), "hi\n");
  EXPECT_FALSE(requests_of(method::kTerminalCreate).at(0).contains("cwd"));
  EXPECT_TRUE(updates().empty());
}

// ---- files ----

TEST_F(AcpToolsTest, ReadPassesLineAndLimitAndReturnsTheClientsTextUnchanged) {
  spit(dir_.path() / "r.txt", "whole\nfile\n");
  auto result = tools().call_tool(context(), "read", Json{{"path", "r.txt"}, {"line", 10}, {"limit", 5}}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result), "whole\nfile\n");
  EXPECT_FALSE(result->is_error.value_or(false));
  const std::string resolved = (dir_.path() / "r.txt").string();
  auto request = requests_of(method::kFsReadTextFile).at(0);
  EXPECT_EQ(request, (Json{{"sessionId", "sess-1"}, {"path", resolved}, {"line", 10}, {"limit", 5}}));
  EXPECT_EQ(updates().at(0)["update"]["kind"], "read");
  EXPECT_EQ(updates().at(0)["update"]["locations"], (Json::array({Json{{"path", resolved}, {"line", 10}}})));

  auto missing = tools().call_tool(context(), "read", Json{{"path", "gone.txt"}}, {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_error.value_or(false));
  EXPECT_TRUE(text_of(*missing).starts_with("Failed to read gone.txt: Error { code: -32002")) << text_of(*missing);
}

TEST_F(AcpToolsTest, WriteSaysCreatedOrWroteAndSendsTheDiff) {
  struct Case {
    const char* name;
    bool exists;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"new file", false, "a\nb\n", "Created n.txt (2 lines)"},
      {"overwrite", true, "a\nb\n", "Wrote n.txt (2 lines)"},
      {"empty content", true, "", "Wrote n.txt (0 lines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / "n.txt";
    if (!c.exists) std::filesystem::remove(path);
    const auto before = updates().size();
    auto result = tools().call_tool(context(), "write", Json{{"path", "n.txt"}, {"content", c.content}}, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(text_of(*result), c.want);
    EXPECT_EQ(slurp(path), c.content);
    auto sent = updates_when(before + 2);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before]["update"]["kind"], "edit");
    EXPECT_EQ(sent[before + 1]["update"]["content"],
              (Json::array({Json{{"type", "diff"}, {"path", path.string()}, {"newText", c.content}}})));
  }
}

TEST_F(AcpToolsTest, EditReplacesOneMatchThroughTheClient) {
  const auto path = dir_.path() / "e.txt";
  spit(path, "head\nold\ntail\n");
  auto result =
      tools().call_tool(context(), "edit", Json{{"path", "e.txt"}, {"before", "old"}, {"after", "n1\nn2\nn3"}}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result), "Edited e.txt (1 lines -> 3 lines)");
  EXPECT_EQ(slurp(path), "head\nn1\nn2\nn3\ntail\n");
  EXPECT_EQ(requests_of(method::kFsReadTextFile).at(0), (Json{{"sessionId", "sess-1"}, {"path", path.string()}}));
  auto diff = updates_when(2).back()["update"]["content"][0];
  EXPECT_EQ(diff["oldText"], "head\nold\ntail\n");
  EXPECT_EQ(diff["newText"], "head\nn1\nn2\nn3\ntail\n");

  spit(path, "twice\ntwice\n");
  const auto writes = requests_of(method::kFsWriteTextFile).size();
  const auto sent = updates().size();
  auto ambiguous =
      tools().call_tool(context(), "edit", Json{{"path", "e.txt"}, {"before", "twice"}, {"after", "x"}}, {});
  ASSERT_TRUE(ambiguous);
  EXPECT_TRUE(ambiguous->is_error.value_or(false));
  auto local = tools::developer::string_replace("twice\ntwice\n", "twice", "x");
  ASSERT_FALSE(local);
  EXPECT_EQ(text_of(*ambiguous), local.error());
  EXPECT_EQ(requests_of(method::kFsWriteTextFile).size(), writes);
  EXPECT_EQ(updates().size(), sent + 1);  // the location only, no diff
  EXPECT_EQ(slurp(path), "twice\ntwice\n");

  script().answer(std::string(method::kFsWriteTextFile),
                  std::unexpected(jsonrpc::ErrorObject{-32603, "Internal error", std::nullopt}));
  spit(path, "once\n");
  auto refused = tools().call_tool(context(), "edit", Json{{"path", "e.txt"}, {"before", "once"}, {"after", "x"}}, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(text_of(*refused),
            "Failed to write e.txt: Error { code: -32603, message: \"Internal error\", data: None }");
}

}  // namespace
}  // namespace nuvex::acp::fs

namespace nuvex::acp::fs {
namespace {

class InstallAcpToolsTest : public agents::testing_support::AgentTest {
 protected:
  std::shared_ptr<agents::mcp_client::McpClientTrait> developer_client(const session::Session& s) {
    auto client = agent_->extensions()->lease_for_working_dir(s.id, work.path()).client("developer");
    return client ? *client : nullptr;
  }
  std::shared_ptr<agents::Agent> agent_ = agents::Agent::with_config(agent_config());
};

TEST_F(InstallAcpToolsTest, TheDeveloperSlotGetsTheClientsToolsOnlyWhenTheClientOffersAny) {
  auto s = new_session();
  // Without the developer extension nothing is put in.
  install_acp_tools(*agent_, {}, s.id, {true, true, true}, false);
  EXPECT_FALSE(agent_->extensions()->is_extension_enabled("developer"));

  auto developer = tools::developer::DeveloperClient::create({});
  ASSERT_TRUE(developer);
  agent_->extensions()->add_client(config::ExtensionConfig::Platform{.name = "developer"}, std::move(*developer));
  install_acp_tools(*agent_, {}, s.id, {}, false);
  EXPECT_EQ(std::dynamic_pointer_cast<AcpTools>(developer_client(s)), nullptr);

  install_acp_tools(*agent_, {}, s.id, {false, false, true}, false);
  auto installed = std::dynamic_pointer_cast<AcpTools>(developer_client(s));
  ASSERT_NE(installed, nullptr);
  EXPECT_TRUE(installed->capabilities().has_terminals);
  EXPECT_FALSE(installed->capabilities().can_read_files);
  EXPECT_TRUE(agent_->extensions()->is_extension_enabled("developer"));
}

}  // namespace
}  // namespace nuvex::acp::fs
