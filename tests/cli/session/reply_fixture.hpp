#pragma once

// A terminal session over a real agent whose provider is the real openai
// provider talking to a scripted loopback model, on a temp settings root and
// session store; runs capture what they print.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/output/render_test_support.hpp"
#include "core/agents/agent_fixture.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "providers/init/create.hpp"

namespace nuvex::cli::reply_testing {

// Before any output decides on colour: plain captures in this process; and
// log records kept off the captured streams (tests read them through
// `base::log::Capture`).
inline const bool kPlainOutput = [] {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("CLICOLOR_FORCE");
  base::log::set_sink(nullptr);
  return true;
}();

using conversation::Message;
using conversation::NuvexMode;
using fakes::OpenAiReply;
using output::render_testing::CaptureFd;

struct Captured {
  base::Result<void> result;
  std::string out;
  std::string err;
};

class ReplyTest : public agents::testing_support::AgentTest {
 protected:
  // A fresh server, agent, stored session and terminal session. `mode` is
  // the agent's approval mode; the NUVEX_MODE setting is the test's to set.
  void start(std::vector<OpenAiReply> script, std::string format = "text", NuvexMode mode = NuvexMode::Auto) {
    cli.reset();
    agent.reset();
    host.reset();
    server.emplace(std::move(script));
    host.emplace("OPENAI_HOST", server->origin().c_str());
    agents::AgentConfig c = agent_config();
    c.disable_session_naming = true;
    c.nuvex_mode = mode;
    agent = agents::Agent::with_config(std::move(c));
    session = new_session(mode);
    auto created = providers::init::create("openai", {});
    ASSERT_TRUE(created) << created.error().full_message();
    ASSERT_TRUE(agent->update_provider(*created, provider_types::ModelConfig("gpt-4o"), session.id));
    CliSessionOptions options;
    options.session_id = session.id;
    options.output_format = std::move(format);
    options.show_stats = show_stats;
    auto made = CliSession::create(agent, std::move(options), std::nullopt);
    ASSERT_TRUE(made) << made.error().full_message();
    cli = std::move(*made);
  }

  // The scripted MCP server's one tool, offered to the model as "fake__echo".
  void add_fake_extension() {
    config::ExtensionConfig fake = config::ExtensionConfig::Stdio{
        .name = "fake", .cmd = NUVEX_FAKE_MCP_SERVER, .envs = config::Envs(mcp_script.env())};
    auto added = agent->add_extension(fake, session.id);
    ASSERT_TRUE(added) << added.error().display();
  }

  // The tool calls the fake MCP server received.
  std::vector<base::Json> tool_calls_received() const {
    std::vector<base::Json> calls;
    for (auto& m : mcp_script.received())
      if (m.value("method", "") == "tools/call") calls.push_back(m);
    return calls;
  }

  Captured headless(const std::string& prompt) {
    CaptureFd out(STDOUT_FILENO);
    CaptureFd err(STDERR_FILENO);
    auto result = cli->headless(prompt);
    std::string err_text = err.take();
    return {std::move(result), out.take(), std::move(err_text)};
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  static std::vector<std::string> keys(const base::Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }

  bool show_stats = false;
  testing::ScopedEnv api_key{"OPENAI_API_KEY", "sk-test"};
  testing::ScopedEnv no_backoff{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"};
  fakes::FakeMcpScript mcp_script{base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
      "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}]})")};
  std::optional<fakes::ScriptedOpenAiServer> server;
  std::optional<testing::ScopedEnv> host;
  std::shared_ptr<agents::Agent> agent;
  session::Session session;
  std::unique_ptr<CliSession> cli;
};

}  // namespace nuvex::cli::reply_testing
