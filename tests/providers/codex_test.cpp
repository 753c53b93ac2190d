#include "providers/codex.hpp"

#include <signal.h>
#include <sys/types.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "fakes/memory_request_logger.hpp"
#include "fakes/scoped_env.hpp"
#include "providers/cli_agent_fixture.hpp"
#include "providers/cli_child.hpp"
#include "store/config/paths.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;
namespace step = fakes::cli_step;
using conversation::Message;
using provider_types::ProviderError;
using testing::CliJson;

CliJson agent_message(const std::string& text) {
  return {{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}};
}
CliJson turn_completed(int input, int output, int cached) {
  return {{"type", "turn.completed"},
          {"usage", {{"input_tokens", input}, {"output_tokens", output}, {"cached_input_tokens", cached}}}};
}

class CodexTest : public testing::CliAgentTest {
 protected:
  std::shared_ptr<provider_types::Provider> make(std::vector<config::ExtensionConfig> extensions = {}) const {
    auto provider = CodexProvider::from_env(std::move(extensions), std::nullopt);
    EXPECT_TRUE(provider.has_value()) << (provider ? "" : provider.error().message());
    return provider ? *provider : nullptr;
  }
};

TEST_F(CodexTest, RunsExecWithThePromptOnStandardInputAndReadsTheReply) {
  ::nuvex::testing::ScopedEnv key("OPENAI_API_KEY", "sk-parent");
  script("codex", {step::json({{"type", "thread.started"}}), step::json(agent_message("pong")),
                   step::json(turn_completed(100, 20, 80))});
  auto reply = ask(*make(), "gpt-5.2", "# Extensions\nuse the tools\n", {Message::user().with_text("hi")});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->first.as_concat_text(), "pong");
  EXPECT_EQ(reply->second.model, "gpt-5.2");
  EXPECT_EQ(reply->second.usage.input_tokens, 100);
  EXPECT_EQ(reply->second.usage.total_tokens, 120);
  EXPECT_EQ(reply->second.usage.cache_read_input_tokens, 80);

  const auto run = agents.wait_run(0);
  EXPECT_EQ(argv_of(run), (std::vector<std::string>{"exec", "-m", "gpt-5.2", "-c", "model_reasoning_effort=\"high\"",
                                                    "--json", "--yolo", "-"}));
  EXPECT_EQ(run["stdin"], "Human: hi\n\nAssistant: ");
  EXPECT_FALSE(run["env"].contains("OPENAI_API_KEY"));
}

TEST_F(CodexTest, LogsEachAnsweredRequestOnce) {
  auto& logger = fakes::process_request_logger();
  auto provider = make();
  std::size_t before = logger.entries().size();
  script("codex", {step::json(agent_message("pong")), step::json(turn_completed(4, 2, 0))});
  ASSERT_TRUE(ask(*provider, "gpt-5.2", "system", {Message::user().with_text("hi")}));
  auto entries = logger.entries();
  ASSERT_EQ(entries.size() - before, 1u);
  const auto& records = entries.back().records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find(R"({"command":")" + agents.program("codex").string() +
                            R"(","model":"gpt-5.2","reasoning_effort":"high","system_length":6,"messages_count":1})"),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find(R"("lines":2)"), std::string::npos) << records[1];

  before = logger.entries().size();
  script("codex", {}, 2);
  ASSERT_FALSE(ask(*provider, "gpt-5.2", "system", {Message::user().with_text("hi")}));
  EXPECT_EQ(logger.entries().size(), before);
}

TEST_F(CodexTest, HandsMcpServerValuesOverInTheEnvironmentOnly) {
  script("codex", {step::json(agent_message("ok"))});
  auto provider = make(
      {config::ExtensionConfig::Stdio{
           .name = "files", .cmd = "npx", .envs = config::Envs({{"FILES_TOKEN", "stdio-secret"}})},
       config::ExtensionConfig::StreamableHttp{
           .name = "remote", .uri = "https://mcp.example/mcp", .headers = {{"Authorization", "Bearer http-secret"}}},
       config::ExtensionConfig::Builtin{.name = "developer"}});
  ASSERT_TRUE(ask(*provider, "gpt-5.2-codex", "", {Message::user().with_text("hi")}));
  const auto run = agents.wait_run(0);
  const std::string argv = run["argv"].dump();
  for (const char* secret : {"stdio-secret", "http-secret"}) EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"(mcp_servers.files.env_vars=[\"FILES_TOKEN\"])"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"(mcp_servers.remote.env_http_headers={\"Authorization\" = \"NUVEX_MCP_1_0\"})"),
            std::string::npos)
      << argv;
  EXPECT_EQ(run["env"]["FILES_TOKEN"], "stdio-secret");
  EXPECT_EQ(run["env"]["NUVEX_MCP_1_0"], "Bearer http-secret");
}

TEST_F(CodexTest, ReportsFailedRunsAndOversizedOutput) {
  struct Case {
    const char* name;
    std::vector<CliJson> steps;
    int exit_code;
    ProviderError error;
  };
  const std::vector<Case> cases = {
      {"exit 2 without output", {}, 2, ProviderError::request_failed("Codex command failed with exit code: Some(2)")},
      {"turn.failed",
       {step::json({{"type", "turn.failed"}, {"error", {{"message", "Rate limit reached"}}}})},
       1,
       ProviderError::rate_limit_exceeded("Rate limit reached")},
      {"a line over 16 MiB",
       {step::long_line(cli::kMaxLine + 1)},
       0,
       ProviderError::request_failed("Failed to read output: line exceeds 16 MiB")},
      {"more than 64 MiB in all",
       {step::repeat(70 * 1024, std::string(1023, 'y'))},
       0,
       ProviderError::request_failed("Failed to read output: output exceeds 64 MiB")},
  };
  auto provider = make();
  for (const auto& c : cases) {
    script("codex", c.steps, c.exit_code);
    auto reply = ask(*provider, "gpt-5.2", "", {Message::user().with_text("hi")});
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name << ": " << reply.error().display();
  }
}

TEST_F(CodexTest, PassesImagesAsPrivateFilesRemovedAfterTheRequest) {
  const fs::path images = config::Paths::state_dir() / "codex" / "images";
  fs::create_directories(images);
  const fs::path stale = images / ".tmpold000.png";
  const fs::path fresh = images / ".tmpnew000.png";
  fakes::write_file(stale, "left by a crash");
  fakes::write_file(fresh, "another request's");
  const auto day_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(25));
  const utimbuf times{day_ago, day_ago};
  ASSERT_EQ(::utime(stale.c_str(), &times), 0);

  script("codex", {step::json(agent_message("a cat"))});
  auto provider = make();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  const std::string png = "\x89PNG\r\n\x1a\nimage";
  auto reply = ask(*provider, "gpt-5.2", "",
                   {Message::user().with_text("what is it?").with_image(base::base64_encode(png), "image/png")});
  ASSERT_TRUE(reply) << reply.error().display();
  const auto argv = argv_of(agents.wait_run(0));
  const auto flag = std::ranges::find(argv, "-i");
  ASSERT_NE(flag, argv.end());
  const fs::path image = *(flag + 1);
  EXPECT_EQ(image.parent_path(), images);
  EXPECT_TRUE(image.filename().string().starts_with(".tmp"));
  EXPECT_EQ(image.extension(), ".png");
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(fakes::mode_of(images), 0700u);
}

TEST_F(CodexTest, CancellingARequestEndsTheProgramAndWhatItStarted) {
  script("codex", {step::grandchild(), step::hang()});
  auto provider = make();
  base::CancellationToken token;
  std::thread cancel([&] {
    agents.wait_run(0, [](const CliJson& run) { return run["grandchildren"].size() == 1; });
    token.cancel();
  });
  auto reply = ask(*provider, "gpt-5.2", "", {Message::user().with_text("hi")}, "session-1", token);
  cancel.join();
  ASSERT_FALSE(reply);
  const pid_t group = agents.wait_run(0)["pgid"];
  for (int i = 0; i < 500 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(-group, 0), 0) << "the program's group outlived the cancelled request";
}

TEST_F(CodexTest, WritesItsDebugBlockToTheLogNotToStandardOutput) {
  ::nuvex::testing::ScopedEnv debug("NUVEX_CODEX_DEBUG", "1");
  script("codex", {step::json(agent_message("quiet"))});
  auto provider = make();
  base::log::Capture log;
  ::testing::internal::CaptureStdout();
  auto reply = ask(*provider, "gpt-5.2", "", {Message::user().with_text("hi")});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(reply) << reply.error().display();
  const auto block = std::ranges::find(log.records(), "=== CODEX PROVIDER DEBUG ===", &base::log::Record::message);
  ASSERT_NE(block, log.records().end());
  EXPECT_EQ(block->level, base::log::Level::Debug);
  EXPECT_NE(std::ranges::find(block->fields, std::pair<std::string, std::string>{"prompt", "Human: hi\n\nAssistant: "}),
            block->fields.end());
}

}  // namespace
}  // namespace nuvex::providers
