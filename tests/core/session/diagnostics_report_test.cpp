#include "core/session/diagnostics_report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::session {
namespace {

namespace fs = std::filesystem;
using base::Json;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const std::vector<std::string> kReportKeys{"schemaVersion",    "generatedAt", "level", "system",  "config",
                                           "extensions",       "session",     "logs",  "prompts", "schedule",
                                           "scheduledRecipes", "errors"};

// The secrets a settings file and a request log hold; none may reach the report.
constexpr std::string_view kConfigYaml = R"(NUVEX_PROVIDER: openai
NUVEX_MODEL: gpt-test
OPENAI_API_KEY: sk-secret-one
max_tokens: 4096
db:
  password: secret-two
extensions:
  github:
    enabled: true
    type: stdio
    cmd: github-mcp
    args: []
    envs:
      GITHUB_PAT: secret-three
    headers: {X-Custom: secret-four}
    accessToken: secret-five
)";

constexpr std::string_view kRequestLog =
    R"({"request":{"model":"m","max_tokens":50,"api_key":"sk-secret-six","headers":{"X-Trace":"secret-seven"}}})"
    "\n"
    "Authorization: Bearer secret-eight\n"
    R"({"model": "m",  "temperature": 0.50})"
    "\n";

class DiagnosticsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = SessionManager::create(config::Paths::data_dir());
    ASSERT_TRUE(manager) << manager.error().full_message();
    manager_.emplace(std::move(*manager));
  }

  fakes::SettingsRoot root_;
  base::CancellationToken token_;
  std::optional<SessionManager> manager_;
};

TEST_F(DiagnosticsReportTest, SummaryHoldsOnlyTheSystemEvenForAnUnknownSession) {
  write(config::Paths::config_dir() / "config.yaml", kConfigYaml);
  auto report = generate_diagnostics(*manager_, "no-such-session", DiagnosticsLevel::Summary);
  ASSERT_TRUE(report) << report.error().full_message();
  const Json json = to_json(*report);
  EXPECT_EQ(keys_of(json), kReportKeys);
  EXPECT_EQ(json["schemaVersion"], 1);
  EXPECT_EQ(json["level"], "summary");
  EXPECT_EQ(keys_of(json["system"]), (std::vector<std::string>{"app_version", "os", "os_version", "architecture",
                                                               "provider", "model", "enabled_extensions"}));
  EXPECT_EQ(json["system"]["provider"], "openai");
  EXPECT_EQ(json["extensions"]["enabled"], json["system"]["enabled_extensions"]);
  for (const char* key : {"config", "session", "schedule"}) EXPECT_TRUE(json[key].is_null()) << key;
  for (const char* key : {"prompts", "scheduledRecipes", "errors"}) EXPECT_EQ(json[key], Json::array()) << key;
  EXPECT_EQ(json["logs"], (Json{{"cli", Json::array()}, {"llm", Json::array()}}));
  EXPECT_TRUE(json["generatedAt"].get<std::string>().ends_with("+00:00"));
}

TEST_F(DiagnosticsReportTest, FullReportGathersEverythingAndKeepsNoSecret) {
  auto session = manager_->create_session("/tmp", "Debug me", SessionType::User, conversation::NuvexMode::Auto, token_);
  ASSERT_TRUE(session) << session.error().full_message();
  ASSERT_TRUE(manager_->add_message(session->id, conversation::Message::user().with_text("hello"), token_));

  write(config::Paths::config_dir() / "config.yaml", kConfigYaml);
  const fs::path logs = config::Paths::state_dir() / "logs";
  write(logs / "llm_request.0.jsonl", kRequestLog);
  write(logs / "cli" / "2026-01-01" / "session.log", "one\r\ntwo\n");
  const fs::path data = config::Paths::data_dir();
  write(data / "schedule.json", "{not json");
  write(data / "scheduled_recipes" / "daily.yaml", "title: Daily\n");
  write(data / "scheduled_recipes" / "broken.yaml", "\xff\xfe");
  fs::create_directories(data / "scheduled_recipes" / "folder");

  auto report = generate_diagnostics(*manager_, session->id, DiagnosticsLevel::Full);
  ASSERT_TRUE(report) << report.error().full_message();
  const fs::path out = root_.path() / ("diagnostics_" + session->id + ".json");
  ASSERT_TRUE(write_diagnostics_report(*report, out));

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::read_file(out);
  ASSERT_TRUE(text);
  for (const char* secret : {"sk-secret-one", "secret-two", "secret-three", "secret-four", "secret-five",
                             "sk-secret-six", "secret-seven", "secret-eight"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }

  auto json = base::parse_json(*text);
  ASSERT_TRUE(json);
  EXPECT_EQ(keys_of(*json), kReportKeys);
  EXPECT_EQ((*json)["level"], "full");
  EXPECT_EQ((*json)["session"]["id"], session->id);
  EXPECT_EQ((*json)["session"]["conversation"].size(), 1u);

  const std::string yaml = (*json)["config"]["configYaml"];
  EXPECT_NE(yaml.find("[REDACTED]"), std::string::npos);
  // What helps a maintainer stays.
  for (const char* kept : {"NUVEX_PROVIDER: openai", "max_tokens: 4096", "cmd: github-mcp"}) {
    EXPECT_NE(yaml.find(kept), std::string::npos) << kept << "\n" << yaml;
  }
  EXPECT_EQ((*json)["config"]["truncated"], false);

  ASSERT_EQ((*json)["logs"]["llm"].size(), 1u);
  const std::string llm = (*json)["logs"]["llm"][0]["content"];
  EXPECT_NE(llm.find("\"max_tokens\":50"), std::string::npos) << llm;
  // A line with nothing to hide keeps its bytes.
  EXPECT_NE(llm.find(R"({"model": "m",  "temperature": 0.50})"), std::string::npos) << llm;
  EXPECT_EQ((*json)["logs"]["llm"][0]["truncated"], false);
  ASSERT_EQ((*json)["logs"]["cli"].size(), 1u);
  EXPECT_EQ((*json)["logs"]["cli"][0]["content"], "one\ntwo");
  EXPECT_EQ((*json)["logs"]["cli"][0]["truncated"], true);

  EXPECT_FALSE((*json)["prompts"].empty());
  EXPECT_TRUE((*json)["schedule"].is_null());
  ASSERT_EQ((*json)["scheduledRecipes"].size(), 1u);
  EXPECT_EQ((*json)["scheduledRecipes"][0]["content"], "title: Daily\n");
  ASSERT_EQ((*json)["errors"].size(), 2u);
  std::vector<std::string> error_paths;
  for (const auto& error : (*json)["errors"])
    error_paths.push_back(fs::path(error["path"].get<std::string>()).filename());
  std::ranges::sort(error_paths);
  EXPECT_EQ(error_paths, (std::vector<std::string>{"broken.yaml", "schedule.json"}));
}

// A credential can stand in any text the report quotes, not only in the
// settings: a message, a log line, a prompt, the schedule, a recipe. Every
// section loses what the patterns find and the value of every secret the
// program holds (the secret store, the environment, the settings files).
TEST_F(DiagnosticsReportTest, EverySectionLosesCredentialsAndKnownSecrets) {
  testing::ScopedEnv env_key("OPENAI_API_KEY", "sk-env-openai-8888");
  testing::ScopedEnv tracing_key("LANGFUSE_SECRET_KEY", "sk-lf-tracing-3333");
  testing::ScopedEnv collector_headers("OTEL_EXPORTER_OTLP_HEADERS", "x-team=otlp-header-2222");
  ASSERT_TRUE(config::Config::global().set_secret("ANTHROPIC_API_KEY", std::string("sk-ant-stored-9999")));
  write(config::Paths::config_dir() / "config.yaml",
        "extensions:\n  gh:\n    type: stdio\n    cmd: gh\n    envs:\n      GITHUB_PAT: ghp-configured-7777\n");

  auto session = manager_->create_session("/tmp", "Leaky", SessionType::User, conversation::NuvexMode::Auto, token_);
  ASSERT_TRUE(session) << session.error().full_message();
  ASSERT_TRUE(manager_->add_message(session->id,
                                    conversation::Message::user().with_text(
                                        "my key is sk-ant-stored-9999; curl -H 'Authorization: Bearer sk-leak77'"),
                                    token_));
  const fs::path logs = config::Paths::state_dir() / "logs";
  write(logs / "cli" / "20260101_000000.log",
        R"({"level":"INFO","fields":{"message":"request header Authorization: Bearer sk-leak77"}})"
        "\n"
        "plain line: ghp-configured-7777 sent to https://h/v1?key=AIza-query-1&alt=sse\n");
  write(logs / "llm_request.0.jsonl", R"({"url":"https://h/v1?key=AIza-query-2","note":"sk-env-openai-8888 sk-lf-tracing-3333 x-team=otlp-header-2222"})"
                                      "\n");
  const auto& registered = prompt_template::registered_templates();
  ASSERT_FALSE(registered.empty());
  ASSERT_TRUE(prompt_template::save_template(registered.front().name, "Answer with x-api-key: prompt-secret-6666"));
  const fs::path data = config::Paths::data_dir();
  write(data / "schedule.json", R"([{"id":"nightly","source":"Bearer sched-Secret-5555"}])");
  write(data / "scheduled_recipes" / "nightly.yaml", "prompt: fetch https://h/?token=recipe-secret-4444\n");

  auto report = generate_diagnostics(*manager_, session->id, DiagnosticsLevel::Full);
  ASSERT_TRUE(report) << report.error().full_message();
  const Json json = to_json(*report);
  const std::string text = base::to_pretty(json);
  for (const char* secret :
       {"sk-env-openai-8888", "sk-lf-tracing-3333", "otlp-header-2222", "sk-ant-stored-9999", "ghp-configured-7777", "sk-leak77", "AIza-query-1", "AIza-query-2",
        "prompt-secret-6666", "sched-Secret-5555", "recipe-secret-4444"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // What surrounds a credential stays, and a JSON log line stays JSON.
  EXPECT_EQ(json["session"]["conversation"][0]["content"][0]["text"],
            "my key is [REDACTED]; curl -H 'Authorization: [REDACTED]");
  ASSERT_EQ(json["logs"]["cli"].size(), 1u);
  const std::string cli = json["logs"]["cli"][0]["content"];
  const std::string first_line = cli.substr(0, cli.find('\n'));
  auto line = base::parse_json(first_line);
  ASSERT_TRUE(line) << first_line;
  EXPECT_EQ((*line)["fields"]["message"], "request header Authorization: [REDACTED]");
  EXPECT_EQ(cli.substr(cli.find('\n') + 1), "plain line: [REDACTED] sent to https://h/v1?key=[REDACTED]&alt=sse");
  EXPECT_EQ(json["prompts"][0]["content"], "Answer with x-api-key: [REDACTED]");
  EXPECT_EQ(json["schedule"][0]["source"], "Bearer [REDACTED]");
  EXPECT_EQ(json["scheduledRecipes"][0]["content"], "prompt: fetch https://h/?token=[REDACTED]\n");
}

TEST_F(DiagnosticsReportTest, UnparsableSettingsAreRedactedLineByLine) {
  write(config::Paths::config_dir() / "config.yaml",
        "GOOGLE_API_KEY: secret-a\n"
        "bad: [unclosed\n"
        "extensions:\n"
        "  x:\n"
        "    envs:\n"
        "      A: secret-b\n"
        "      B: |\n"
        "        secret-c\n"
        "    name: kept\n");
  auto session = manager_->create_session("/tmp", "s", SessionType::User, conversation::NuvexMode::Auto, token_);
  ASSERT_TRUE(session);
  auto report = generate_diagnostics(*manager_, session->id, DiagnosticsLevel::Full);
  ASSERT_TRUE(report) << report.error().full_message();
  ASSERT_TRUE(report->config && report->config->config_yaml);
  const std::string& yaml = *report->config->config_yaml;
  for (const char* secret : {"secret-a", "secret-b", "secret-c"})
    EXPECT_EQ(yaml.find(secret), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("name: kept"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("bad: [unclosed"), std::string::npos) << yaml;
}

TEST_F(DiagnosticsReportTest, FullReportOfAnUnknownSessionFails) {
  EXPECT_FALSE(generate_diagnostics(*manager_, "20990101_1", DiagnosticsLevel::Full));
}

TEST(DiagnosticsLogs, RequestLogIndex) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"llm_request.0.jsonl", 0},
      {"llm_request.+3.jsonl", 3},
      {"llm_request.03.jsonl", 3},
      {"llm_request..jsonl", std::nullopt},
      {"llm_request.-1.jsonl", std::nullopt},
      {"llm_request.1a.jsonl", std::nullopt},
      {"llm_request.18446744073709551616.jsonl", std::nullopt},
      {"llm_request.18446744073709551615.jsonl", 18446744073709551615ull},
      {"other.1.jsonl", std::nullopt},
      {"llm_request.+.jsonl", std::nullopt}};
  for (const auto& [name, index] : cases) EXPECT_EQ(llm_log_index(fs::path("/logs") / name), index) << name;
}

TEST(DiagnosticsLogs, UnnumberedNewestLogTakesTheFirstPlace) {
  fakes::SettingsRoot root;
  const fs::path logs = config::Paths::state_dir() / "logs";
  for (int i = 0; i <= 10; ++i) write(logs / ("llm_request." + std::to_string(i) + ".jsonl"), "{}");
  write(logs / "llm_request.other.txt", "{}");
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& path : recent_llm_log_paths()) out.push_back(path.filename());
    return out;
  };
  std::vector<std::string> expected;
  for (int i = 0; i <= 9; ++i) expected.push_back("llm_request." + std::to_string(i) + ".jsonl");
  EXPECT_EQ(names(), expected);

  write(logs / "llm_request.jsonl.jsonl", "{}");
  expected.pop_back();
  expected.insert(expected.begin(), "llm_request.jsonl.jsonl");
  EXPECT_EQ(names(), expected);
}

TEST(DiagnosticsLogs, OmissionMarkerNeedsBothPieces) {
  EXPECT_TRUE(was_truncated("a\n\n... (3 bytes omitted) ...\n\nb"));
  EXPECT_TRUE(was_truncated(" bytes omitted) ... and ... ("));
  EXPECT_FALSE(was_truncated("... ( only"));
}

}  // namespace
}  // namespace nuvex::session
