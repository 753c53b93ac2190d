// Extensions that hang in their start. At a terminal the prompt stays usable,
// leaving does not wait for the extension, and Ctrl-C during the wait for it
// gives up the extension, not the chat. A run gives it up after its time-out.
// Either way the usual warning is shown and the turn goes on without it.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/pty.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "term/style.hpp"

namespace nuvex::cli {
namespace {

constexpr std::string_view kGivenUp = "), continuing without it";

// The last warning of an extension given up: one line of its own, begun by
// nothing but its sign (the terminal's echo of a Ctrl-C stays on the line
// before), unbroken up to its end.
void expect_warning_on_one_line(const std::string& output) {
  const auto at = output.rfind("Failed to start extension '");
  ASSERT_NE(at, std::string::npos) << output;
  const auto end = output.find(kGivenUp, at);
  ASSERT_NE(end, std::string::npos) << output;
  const std::string text = output.substr(at, end - at);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  const auto line = output.find_last_of('\n', at);
  const std::string start = output.substr(line == std::string::npos ? 0 : line + 1, at - (line + 1));
  EXPECT_EQ(term::strip_escapes(start), "  \u26a0 ") << start;
}

// A first line sent while an extension still starts waits for it; Ctrl-C
// gives it up with its warning (`failure` in it) on one line, the line is
// answered, and the chat goes on to a clean exit.
void give_up_the_wait_with_ctrl_c(fakes::PtyProcess& pty, std::string_view failure) {
  pty.write("hello\r");
  ASSERT_TRUE(pty.expect("waiting for extensions to finish loading")) << pty.output();

  pty.write("\x03");
  ASSERT_TRUE(pty.expect(failure)) << pty.output();
  ASSERT_TRUE(pty.expect(kGivenUp)) << pty.output();
  expect_warning_on_one_line(pty.output());
  ASSERT_TRUE(pty.expect("Hello")) << pty.output();
  ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();

  pty.write("/exit\r");
  EXPECT_TRUE(pty.expect("session closed")) << pty.output();
  auto status = pty.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << pty.output();
}

class StuckExtension : public LoopbackModel {
 protected:
  fakes::PtyProcess session_with_stuck_extension() {
    testing::EnvList env = model_env();
    for (auto& [name, value] : mute_.env()) env.emplace_back(name, value);
    return fakes::PtyProcess(testing::nuvex_pty_options(
        root_.path(), {"session", "--no-profile", "--with-extension", NUVEX_FAKE_MCP_SERVER}, env));
  }

  // Answers nothing, not even the handshake.
  fakes::FakeMcpScript mute_{base::Json{{"mode", "mute"}}};
};

TEST_F(StuckExtension, AnEmptyLineGivesThePromptBackAndLeavingEndsTheHandshake) {
  auto pty = session_with_stuck_extension();
  ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
  // The server holds the first request of the handshake.
  for (int i = 0; i < 500 && mute_.received().empty(); ++i) pty.read_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(mute_.received().empty()) << pty.output();

  // Each empty line is read and the prompt comes back, the handshake still
  // pending.
  for (int i = 0; i < 2; ++i) {
    pty.write("\r");
    ASSERT_TRUE(pty.expect("Enter to send")) << "empty line " << i << " waited:\n" << pty.output();
  }
  EXPECT_EQ(pty.output().find("waiting for extensions"), std::string::npos) << pty.output();

  pty.write("/exit\r");
  EXPECT_TRUE(pty.expect("session closed")) << pty.output();
  auto status = pty.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << pty.output();
}

TEST_F(StuckExtension, CtrlCDuringTheWaitForItGivesUpTheExtensionAndTheTurnGoesOn) {
  // The default time-out, minutes: only Ctrl-C ends this wait in time.
  testing::EnvList env = model_env();
  auto pty = fakes::PtyProcess(testing::nuvex_pty_options(
      root_.path(), {"session", "--no-profile", "--with-extension", testing::fake_mcp_extension("mute", mute_)}, env));
  ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
  give_up_the_wait_with_ctrl_c(pty, "Failed to start extension 'mute' (");
}

// Silent in its handshake (a program that is no server at all, or one that
// reads and answers nothing) or silent when asked for its tools. The
// extension is configured with a time-out of its own (a `--with-extension`
// always waits the default 300 s).
TEST_F(StuckExtension, ARunGivesUpAnExtensionThatNeverAnswersItsStartAfterItsTimeout) {
  fakes::FakeMcpScript no_tools(base::Json::parse(R"({"answers":{"tools/list":{"never":true}}})"));
  auto fake = [](const fakes::FakeMcpScript& script) {
    base::Json envs = base::Json::object();
    for (const auto& [key, value] : script.env()) envs[key] = value;
    return base::Json{{"cmd", NUVEX_FAKE_MCP_SERVER}, {"args", base::Json::array()}, {"envs", envs}};
  };
  struct Case {
    std::string name;
    base::Json command;
  };
  const Case cases[] = {
      {"sleep", {{"cmd", "sleep"}, {"args", base::Json::array({"1000"})}}},
      {"mute", fake(mute_)},
      {"toolless", fake(no_tools)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json extension = c.command;
    extension.update({{"type", "stdio"}, {"name", c.name}, {"enabled", true}, {"timeout", 2}});
    // JSON is YAML too.
    fakes::write_file(root_.path() / "config" / "config.yaml",
                      base::Json{{"extensions", {{c.name, extension}}}}.dump() + "\n");
    const auto started = std::chrono::steady_clock::now();
    auto run = nuvex({"run", "-t", "hi"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto warned = run.err.find("Failed to start extension '" + c.name + "' (");
    ASSERT_NE(warned, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(kGivenUp, warned), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out;
  }
}

// A streamable-HTTP server that takes the connection and never answers, not
// even with a reply's head: configured with the default time-out of 3 s, or
// on the command line with its own.
TEST_F(StuckExtension, ARunGivesUpAStreamableHttpServerThatNeverAnswersAfterItsTimeout) {
  fakes::FakeMcpHttpServer server(mute_);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    testing::EnvList env;
    bool configured;
  };
  const Case cases[] = {
      {"configured", {"run", "-q", "-t", "hi"}, {{"NUVEX_DEFAULT_EXTENSION_TIMEOUT", "3"}}, true},
      {"flag", {"run", "-q", "-t", "hi", "--with-streamable-http-extension", server.url() + " timeout=3"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json extensions = base::Json::object();
    if (c.configured)
      extensions["h"] = {{"enabled", true}, {"type", "streamable_http"}, {"name", "h"}, {"uri", server.url()}};
    fakes::write_file(root_.path() / "config" / "config.yaml", base::Json{{"extensions", extensions}}.dump() + "\n");
    const auto started = std::chrono::steady_clock::now();
    auto run = nuvex(c.args, c.env);
    // The bound is 3 s; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto warned = run.err.find("Failed to start extension '");
    ASSERT_NE(warned, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no initialize response within PT3S" + std::string(kGivenUp), warned), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out;
  }
}

// A streamable-HTTP server that starts and lists its tool, then sends the
// head of a reply to the call and nothing more, and never answers a later
// POST, the notice that the call was given up included. The call times out,
// the notice waits no longer than the extension's time-out, and the model
// gets the time-out as the call's result; the run ends well within its time.
TEST_F(StuckExtension, ARunGoesOnAfterACallWhoseServerNeverAnswersNorItsCancellation) {
  fakes::FakeMcpScript script(base::Json::parse(R"({
    "tools": [{"name": "wait_forever", "description": "waits", "inputSchema": {"type": "object"}}],
    "calls": {"wait_forever": {"never": true}},
    "http": {"reply": {"tools/call": "sse"}, "hold": ["notifications/cancelled", "response"]}
  })"));
  fakes::FakeMcpHttpServer server(script);
  // Other chat requests (a session's name) may come at any time, on other
  // threads: the one after the call is the one that carries its result.
  std::mutex mu;
  std::string tool;
  std::string after_call;
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    const base::Json body = base::Json::parse(req.body);
    std::lock_guard lock(mu);
    if (tool.empty()) {
      for (const auto& t : body.value("tools", base::Json::array())) {
        const std::string name = t["function"]["name"].get<std::string>();
        if (name.ends_with("wait_forever")) tool = name;
      }
      if (tool.empty()) return false;
      res.set_content(fakes::OpenAiReply::tool_call("call_1", tool).body, "text/event-stream");
      return true;
    }
    if (after_call.empty() && req.body.find("call_1") != std::string::npos) after_call = req.body;
    return false;
  };
  const auto started = std::chrono::steady_clock::now();
  auto run = nuvex({"run", "-q", "-t", "wait", "--with-streamable-http-extension", server.url() + " timeout=3"});
  const auto took = std::chrono::steady_clock::now() - started;
  answer_ = nullptr;
  // The call's bound is 3 s and the notice's another 3; the margin is for a
  // loaded machine.
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(tool.empty()) << run.err;
  EXPECT_NE(after_call.find("request timeout after PT3S"), std::string::npos) << after_call;
  EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out << run.err;
  bool cancelled = false;
  for (const auto& r : fakes::FakeMcpHttpServer::requests(script))
    if (r.contains("message") && r["message"].value("method", "") == "notifications/cancelled") cancelled = true;
  EXPECT_TRUE(cancelled) << "the server was told the call was given up";
}

// Ctrl-C gives up a streamable-HTTP server still starting as it gives up a
// child process; the warning stays on one line.
TEST_F(StuckExtension, CtrlCGivesUpAStreamableHttpServerThatNeverAnswers) {
  fakes::FakeMcpHttpServer server(mute_);
  auto pty = fakes::PtyProcess(testing::nuvex_pty_options(
      root_.path(), {"session", "--no-profile", "--with-streamable-http-extension", server.url()}, model_env()));
  ASSERT_TRUE(pty.expect("Enter to send")) << pty.output();
  give_up_the_wait_with_ctrl_c(pty, "cancelled while waiting for");
}

}  // namespace
}  // namespace nuvex::cli
