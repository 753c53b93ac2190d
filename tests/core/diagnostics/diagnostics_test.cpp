#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "core/diagnostics/log_files.hpp"
#include "core/diagnostics/redact.hpp"
#include "core/diagnostics/system_info.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "providers/init/create.hpp"
#include "providers/request_log_file.hpp"
#include "store/config/paths.hpp"

namespace nuvex::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(RedactSecrets, HeaderJsonAndQueryValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer sk-live-123", "Authorization: [REDACTED]"},
      {"  authorization:Bearer sk-live-123\nnext line", "  authorization:[REDACTED]\nnext line"},
      {"PROXY-AUTHORIZATION: Basic dXNlcjpwYXNz\r\n", "PROXY-AUTHORIZATION: [REDACTED]\r\n"},
      {"x-api-key: abc123", "x-api-key: [REDACTED]"},
      {"Api-Key: abc123", "Api-Key: [REDACTED]"},
      {"DEBUG request headers: cookie: sid=1; theme=dark", "DEBUG request headers: cookie: [REDACTED]"},
      {"Set-Cookie: sid=1; HttpOnly", "Set-Cookie: [REDACTED]"},
      {R"({"Authorization":"Bearer sk-1","model":"m"})", R"({"Authorization":"[REDACTED]","model":"m"})"},
      {R"({"x-api-key" : "k\"ey", "n": 1})", R"({"x-api-key" : "[REDACTED]", "n": 1})"},
      {R"({"set-cookie":["a=1","b=2"],"ok":true})", R"({"set-cookie":"[REDACTED]","ok":true})"},
      {R"(body="{\"api-key\":\"k1\",\"q\":2}")", R"(body="{\"api-key\":\"[REDACTED]\",\"q\":2}")"},
      {"GET https://h/v1/models?key=AIza123&alt=sse", "GET https://h/v1/models?key=[REDACTED]&alt=sse"},
      {"url=https://h/p?x=1&api_key=s1&apikey=s2&token=s3",
       "url=https://h/p?x=1&api_key=[REDACTED]&apikey=[REDACTED]&token=[REDACTED]"},
      {R"("https://h/cb?access_token=a1&refresh_token=r1#frag")",
       R"("https://h/cb?access_token=[REDACTED]&refresh_token=[REDACTED]#frag")"},
      {"https://h/?secret=s s", "https://h/?secret=[REDACTED] s"},
      // Look-alikes stay.
      {"max_tokens: 5, cookies: 3, my-cookie: x", "max_tokens: 5, cookies: 3, my-cookie: x"},
      {"https://h/?monkey=1&max_token=2&key_id=3", "https://h/?monkey=1&max_token=2&key_id=3"},
      {R"({"authorization_mode":"x","tokens":"y"})", R"({"authorization_mode":"x","tokens":"y"})"},
      {"Authorization:", "Authorization:"},
      {"request header Authorization: Bearer sk-leak77", "request header Authorization: [REDACTED]"},
      {"x-goog-api-key: AIza-9", "x-goog-api-key: [REDACTED]"},
      {R"({"X-Goog-Api-Key":"AIza-9"})", R"({"X-Goog-Api-Key":"[REDACTED]"})"},
      // A credential after its scheme word, wherever it stands.
      {"sent Bearer sk-leak77 to h", "sent Bearer [REDACTED] to h"},
      {"token=\"bearer abcDEFghi\"", "token=\"bearer [REDACTED]\""},
      {"auth Basic dXNlcjpwYXNz and more", "auth Basic [REDACTED] and more"},
      {"auth Basic Zm9vOmJhcg== end", "auth Basic [REDACTED] end"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "Bearer [REDACTED]"},
      {"Bearer abcdefghijklmnopqrstuvwxyz", "Bearer [REDACTED]"},
      // Prose about schemes stays.
      {"Basic setup needs a Bearer token, see Basic well-known",
       "Basic setup needs a Bearer token, see Basic well-known"},
      {"Bearer\nnext", "Bearer\nnext"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected) << input;
}

TEST(SecretRedactor, KnownValuesGoWhereverTheyStand) {
  const SecretRedactor redactor({"sk-known-123456", "pa\"ss\\word", "short", "sk-known-123456-longer"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo sk-known-123456 done", "echo [REDACTED] done"},
      {"sk-known-123456sk-known-123456", "[REDACTED][REDACTED]"},
      // The longer value goes whole, not as a known value and a tail.
      {"k=sk-known-123456-longer", "k=[REDACTED]"},
      // As a JSON string in a log line carries it.
      {R"({"v":"pa\"ss\\word"})", R"({"v":"[REDACTED]"})"},
      {"raw pa\"ss\\word", "raw [REDACTED]"},
      // Too short to be looked for.
      {"a short word", "a short word"},
      // The patterns still apply.
      {"Authorization: Basic x", "Authorization: [REDACTED]"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redactor.redact(input), expected) << input;
}

TEST(SecretRedactor, JsonTreesKeepTheirShape) {
  const SecretRedactor redactor({"sk-known-123456"});
  base::Json value = base::Json::parse(R"({
    "fields": {"message": "request header Authorization: Bearer sk-leak77", "n": 3},
    "headers": {"Authorization": "Basic dXNlcjpwYXNz", "x-goog-api-key": ["a", "b"], "Accept": "*/*"},
    "text": ["see ?key=AIza1&x=2", "uses sk-known-123456"],
    "authorization": null
  })");
  EXPECT_TRUE(redactor.redact_json(value));
  EXPECT_EQ(value, base::Json::parse(R"({
    "fields": {"message": "request header Authorization: [REDACTED]", "n": 3},
    "headers": {"Authorization": "[REDACTED]", "x-goog-api-key": "[REDACTED]", "Accept": "*/*"},
    "text": ["see ?key=[REDACTED]&x=2", "uses [REDACTED]"],
    "authorization": null
  })"));
  EXPECT_FALSE(redactor.redact_json(value)) << "nothing is left to replace";
}

TEST(RedactSecrets, InvalidUtf8StillRedacted) {
  EXPECT_EQ(redact_secrets("\xff Authorization: Bearer x"), "\xef\xbf\xbd Authorization: [REDACTED]");
}

class LogFiles : public fakes::SettingsRootTest {
 protected:
  static fs::path cli_dir() { return config::Paths::state_dir() / "logs" / "cli"; }
  void touch(const fs::path& path, int age_seconds) const {
    fakes::write_file(path, "x\n");
    fs::last_write_time(path, now_ - std::chrono::seconds(age_seconds));
  }
  const fs::file_time_type now_ = fs::file_time_type::clock::now();
  fakes::TempDir dir{"nuvex-diagnostics"};
};

TEST_F(LogFiles, ReadCappedKeepsWholeCharactersAroundTheMarker) {
  const fs::path file = dir.path() / "log";
  fakes::write_file(file, "abcdefghij");
  EXPECT_EQ(read_capped(file, 10), "abcdefghij");
  EXPECT_EQ(read_capped(file, 4), "ab\n\n... (6 bytes omitted) ...\n\nij");
  // "é" is two bytes: a cut inside it moves out to whole characters.
  fakes::write_file(file,
                    "aé"
                    "xyz"
                    "éb");
  EXPECT_EQ(read_capped(file, 4), "a\n\n... (7 bytes omitted) ...\n\nb");
  fakes::write_file(file, "\xff\xfe");
  EXPECT_FALSE(read_capped(file, 100));
  EXPECT_FALSE(read_capped(dir.path() / "missing", 100));
}

TEST_F(LogFiles, ReadTailTakesTheLastLines) {
  const fs::path file = dir.path() / "log";
  fakes::write_file(file, "one\r\ntwo\nthree\n");
  EXPECT_EQ(read_tail(file, 2), "two\nthree");
  EXPECT_EQ(read_tail(file, 50), "one\ntwo\nthree");
  fakes::write_file(file, "a\n\nb");
  EXPECT_EQ(read_tail(file, 2), "\nb");
  fakes::write_file(file, "");
  EXPECT_EQ(read_tail(file, 3), "");
  EXPECT_FALSE(read_tail(dir.path() / "missing", 3));
}

TEST_F(LogFiles, RecentCliLogsNewestFirstOneFolderDeep) {
  EXPECT_TRUE(recent_cli_log_paths().empty());
  touch(cli_dir() / "old.log", 400);
  touch(cli_dir() / "2025-01-02" / "newest.log", 10);
  touch(cli_dir() / "2025-01-01" / "b.log", 100);
  touch(cli_dir() / "2025-01-01" / "a.log", 100);
  touch(cli_dir() / "2025-01-01" / "deeper" / "newer.log", 1);
  EXPECT_EQ(recent_cli_log_paths(),
            (std::vector<fs::path>{cli_dir() / "2025-01-02" / "newest.log", cli_dir() / "2025-01-01" / "a.log",
                                   cli_dir() / "2025-01-01" / "b.log"}));
}

TEST_F(LogFiles, LatestRequestLogAndConfigPath) {
  EXPECT_FALSE(latest_llm_log_path());
  const fs::path logs = config::Paths::state_dir() / "logs";
  fakes::write_file(logs / "llm_request.1.jsonl", "{}");
  EXPECT_FALSE(latest_llm_log_path());
  fakes::write_file(logs / "llm_request.0.jsonl", "{}");
  EXPECT_EQ(latest_llm_log_path(), logs / "llm_request.0.jsonl");
  EXPECT_EQ(config_path(), config::Paths::config_dir() / "config.yaml");
}

TEST_F(LogFiles, SystemInfoText) {
  testing::ScopedEnv provider("NUVEX_PROVIDER", nullptr);
  testing::ScopedEnv model("NUVEX_MODEL", nullptr);
  auto info = SystemInfo::collect();
  EXPECT_FALSE(info.app_version.empty());
  EXPECT_EQ(info.os, "linux");
  EXPECT_FALSE(info.provider);
  info.enabled_extensions = {"developer", "memory"};
  const std::string text = info.to_text();
  EXPECT_TRUE(text.starts_with("App Version: " + info.app_version + "\nOS: linux\nOS Version: " + info.os_version +
                               "\nArchitecture: " + info.architecture +
                               "\nProvider: unknown\nModel: unknown\nEnabled Extensions: developer, memory\n"
                               "Timestamp: "))
      << text;
  EXPECT_TRUE(text.ends_with("+00:00\n")) << text;

  testing::ScopedEnv configured("NUVEX_PROVIDER", "openai");
  EXPECT_EQ(SystemInfo::collect().provider, "openai");
}

// A real request with an API key: the request log keeps the settings and the
// body, and none of the headers that carry the key.
TEST_F(LogFiles, RequestLogOfAKeyedCallHoldsNoCredentials) {
  constexpr const char* kKey = "sk-doctor-secret-0123456789";
  std::mutex mu;
  std::string seen_authorization;
  fakes::LoopbackServer server([&](httplib::Server& s, const base::CancellationToken&) {
    s.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        seen_authorization = req.get_header_value("Authorization");
      }
      res.set_content(fakes::chat_event("Hel") + fakes::chat_event("lo") + fakes::kChatEnd, "text/event-stream");
    });
  });
  testing::ScopedEnv key("OPENAI_API_KEY", kKey);
  testing::ScopedEnv host("OPENAI_HOST", server.origin().c_str());
  ASSERT_TRUE(providers::init_nuvex_request_log());
  auto provider = providers::init::create("openai", {});
  ASSERT_TRUE(provider) << provider.error().full_message();
  auto reply = (*provider)->complete(provider_types::ModelConfig("gpt-4o"), "Be brief.",
                                     {conversation::Message::user().with_text("hello")}, {}, {});
  ASSERT_TRUE(reply) << reply.error().display();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen_authorization, std::string("Bearer ") + kKey);
  }

  const auto path = latest_llm_log_path();
  ASSERT_TRUE(path);
  const auto log = read_text(*path);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("gpt-4o"), std::string::npos) << *log;
  EXPECT_NE(log->find("hello"), std::string::npos) << *log;
  EXPECT_EQ(log->find(kKey), std::string::npos) << *log;
  EXPECT_EQ(log->find("Bearer"), std::string::npos) << *log;
}

}  // namespace
}  // namespace nuvex::diagnostics
