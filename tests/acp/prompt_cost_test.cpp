// What one ACP prompt costs the store: "initialize", "session/new" and a
// text "session/prompt" through the connection's handler, against a
// loopback OpenAI-compatible model, on a real sessions.db in a temp settings
// root. An SQLite observer counts the reads of the session row made while
// the prompt runs (from its request to its answer).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/agent.hpp"
#include "acp/handler.hpp"
#include "acp/server_factory.hpp"
#include "fakes/acp_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/paths.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::acp {
namespace {

using base::Json;
using fakes::OpenAiReply;
using testing::ScopedEnv;

// Reads of the session row (with or without its usage totals), each with
// the start of its statement, so that a failure shows which reads they were.
class RowReads : public sqlite::StatementObserver {
 public:
  void statement_started(std::string_view sql) override {
    const std::string text = collapsed(sql);
    if (!text.starts_with("SELECT") || text.find("FROM sessions") == std::string::npos ||
        text.find("WHERE id = ?") == std::string::npos)
      return;
    std::lock_guard lock(mu_);
    if (counting_) reads_.push_back(text.substr(0, 80));
  }
  void write_committing() override {}

  void start() {
    std::lock_guard lock(mu_);
    counting_ = true;
    reads_.clear();
  }
  std::vector<std::string> stop() {
    std::lock_guard lock(mu_);
    counting_ = false;
    return reads_;
  }

 private:
  static std::string collapsed(std::string_view sql) {
    std::string out;
    for (char c : sql) {
      const bool space = c == ' ' || c == '\n' || c == '\t';
      if (space && (out.empty() || out.back() == ' ')) continue;
      out += space ? ' ' : c;
    }
    return out;
  }

  std::mutex mu_;
  bool counting_ = false;
  std::vector<std::string> reads_;
};

std::string listed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n  " + line;
  return out;
}

class PromptCost : public fakes::SettingsRootTest {
 protected:
  void TearDown() override { sqlite::set_statement_observer(nullptr); }

  ScopedEnv provider_{"NUVEX_PROVIDER", "openai"};
  ScopedEnv model_name_{"NUVEX_MODEL", "gpt-4o"};
  ScopedEnv key_{"OPENAI_API_KEY", "sk-test"};
  // A naming request would read the row beside the turn, whichever wins.
  ScopedEnv naming_{"NUVEX_DISABLE_SESSION_NAMING", "true"};
};

TEST_F(PromptCost, ATextPromptReadsTheSessionRowAtMostTwice) {
  auto counter = std::make_shared<RowReads>();
  // Before the server opens its pool: only connections opened later report.
  sqlite::set_statement_observer(counter);
  fakes::ScriptedOpenAiServer model({OpenAiReply::text("Hello there")});
  ScopedEnv host("OPENAI_HOST", model.origin().c_str());
  AcpServerFactoryConfig config;
  config.config_dir = config::Paths::config_dir();
  config.builtins.default_builtins.clear();
  AcpServer server(std::move(config));
  auto agent = server.create_agent();
  ASSERT_TRUE(agent) << agent.error().full_message();
  fakes::FakeAcpClient client(std::make_shared<NuvexAcpHandler>(*agent));

  auto init = acp_sdk::read_params<acp_sdk::InitializeRequest>(Json{{"protocolVersion", 1}});
  ASSERT_TRUE(init);
  ASSERT_TRUE(client->initialize(*init));
  acp_sdk::NewSessionRequest request;
  request.cwd = root().string();
  auto created = client->new_session(request);
  ASSERT_TRUE(created);
  // The set-up notifications (usage, commands) read the row after the reply.
  ASSERT_TRUE(client.script().wait_for_notifications(2));

  acp_sdk::PromptRequest prompt;
  prompt.session_id = created->session_id;
  acp_sdk::TextContent block;
  block.text = "hi";
  prompt.prompt.push_back(std::move(block));
  counter->start();
  auto answer = client->prompt(prompt);
  const auto reads = counter->stop();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stop_reason, acp_sdk::StopReason::EndTurn);

  // The turn's own reads of the row: the tools take the session's facts
  // from the turn, and the usage updates come from the turn's events and the
  // tree's totals, without the row.
  EXPECT_LE(reads.size(), 2u) << listed(reads);
}

}  // namespace
}  // namespace nuvex::acp
