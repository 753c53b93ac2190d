// `nuvex info --check` against a loopback server playing the OpenAI API,
// and the naming rule behind the masked settings listing.

#include <gtest/gtest.h>

#include <mutex>

#include "cli/info.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/silent_listener.hpp"
#include "providers/check_bound.hpp"

namespace nuvex::cli::testing {
namespace {

class InfoCheck : public ::testing::Test {
 protected:
  // Answers with `status`: 200 streams a short reply, anything else an error body.
  void serve(int status) {
    status_ = status;
    server_ = std::make_unique<fakes::LoopbackServer>([this](httplib::Server& s, const base::CancellationToken&) {
      s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mu_);
          session_headers_.push_back(req.get_header_value("agent-session-id"));
        }
        if (status_ == 200) {
          res.set_content(fakes::chat_event("nope") + fakes::kChatEnd, "text/event-stream");
        } else {
          res.status = status_;
          res.set_content(R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
                          "application/json");
        }
      });
    });
  }
  EnvList openai_env() const {
    return {{"NUVEX_PROVIDER", "openai"},
            {"NUVEX_MODEL", "gpt-4o"},
            {"OPENAI_API_KEY", "sk-test"},
            {"OPENAI_HOST", server_->origin()}};
  }
  std::vector<std::string> session_headers() {
    std::lock_guard lock(mu_);
    return session_headers_;
  }

  fakes::TempDir root_{"nuvex-info-check"};
  int status_ = 200;
  std::mutex mu_;
  std::vector<std::string> session_headers_;
  std::unique_ptr<fakes::LoopbackServer> server_;
};

std::string check_section(const std::string& out) { return out.substr(out.find("Provider Check:\n")); }

TEST_F(InfoCheck, AWorkingProviderPrintsFourLinesWhateverItAnswers) {
  serve(200);
  auto run = run_nuvex(root_.path(), {"info", "--check"}, openai_env());
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string section = check_section(run.out);
  const std::string head =
      "Provider Check:\n"
      "  Provider:                 openai\n"
      "  Model:                    gpt-4o\n"
      "  Auth:                     ok\n"
      "  Connection:               ok (verified in ";
  ASSERT_TRUE(section.starts_with(head) && section.ends_with("s)\n")) << section;
  // Seconds with exactly one decimal.
  const std::string secs = section.substr(head.size(), section.size() - head.size() - 3);
  ASSERT_GE(secs.size(), 3u) << secs;
  EXPECT_EQ(secs[secs.size() - 2], '.') << secs;
  EXPECT_TRUE(std::ranges::all_of(secs, [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) << secs;
  EXPECT_EQ(session_headers(), std::vector<std::string>{"check"});
}

TEST_F(InfoCheck, VerboseComesBeforeTheCheck) {
  serve(200);
  auto run = run_nuvex(root_.path(), {"info", "-v", "--check"}, openai_env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(run.out.find("nuvex Configuration:"), run.out.find("Provider Check:"));
  EXPECT_NE(run.out.find("  NUVEX_PROVIDER: openai\n"), std::string::npos) << run.out;
}

TEST_F(InfoCheck, ARejectedKeyPrintsTheAuthLineAndHint) {
  serve(401);
  auto run = run_nuvex(root_.path(), {"info", "--check"}, openai_env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: provider check failed\n");
  const std::string section = check_section(run.out);
  EXPECT_TRUE(section.starts_with("Provider Check:\n  Auth:                     FAILED ")) << section;
  EXPECT_TRUE(section.ends_with("\n  Hint:                     Check your API key or run 'nuvex configure'\n"))
      << section;
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 3) << section;
}

// The provider's own request timeout is ten minutes; the check gives up
// after its own bound, well inside the minute the run is given here, and
// names the host that kept it waiting.
TEST_F(InfoCheck, AHostThatNeverAnswersFailsWithinTheChecksBound) {
  fakes::SilentListener silent;
  auto run = run_nuvex(root_.path(), {"info", "--check"},
                       {{"NUVEX_PROVIDER", "openai"},
                        {"NUVEX_MODEL", "gpt-4o"},
                        {"OPENAI_API_KEY", "sk-test"},
                        {"OPENAI_HOST", silent.origin()}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "Error: provider check failed\n");
  EXPECT_EQ(check_section(run.out),
            "Provider Check:\n  Check:                    FAILED Network error: the provider's host " + silent.host() +
                " did not answer within " + std::to_string(providers::kCheckTimeout.count()) + "s\n");
}

TEST_F(InfoCheck, MissingAndUnknownProviders) {
  struct Case {
    EnvList env;
    std::string lines;
  };
  const Case cases[] = {
      {{},
       "  Provider:                 not configured: Configuration value not found: NUVEX_PROVIDER\n"
       "  Hint:                     Run 'nuvex configure'\n"},
      {{{"NUVEX_PROVIDER", "openai"}},
       "  Model:                    not configured: Configuration value not found: NUVEX_MODEL\n"
       "  Hint:                     Run 'nuvex configure'\n"},
  };
  for (const auto& c : cases) {
    auto run = run_nuvex(root_.path(), {"info", "--check"}, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: provider check failed\n");
    EXPECT_EQ(check_section(run.out), "Provider Check:\n" + c.lines);
  }

  auto invalid = run_nuvex(root_.path(), {"info", "--check"},
                           {{"NUVEX_PROVIDER", "openai"}, {"NUVEX_MODEL", "gpt-4o"}, {"NUVEX_TEMPERATURE", "hot"}});
  EXPECT_EQ(invalid.status, 1);
  const std::string invalid_section = check_section(invalid.out);
  EXPECT_TRUE(invalid_section.starts_with("Provider Check:\n  Model:                    invalid: ")) << invalid_section;
  EXPECT_EQ(std::count(invalid_section.begin(), invalid_section.end(), '\n'), 2) << invalid_section;

  auto unknown =
      run_nuvex(root_.path(), {"info", "--check"}, {{"NUVEX_PROVIDER", "no-such-provider"}, {"NUVEX_MODEL", "m"}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: provider check failed\n");
  const std::string section = check_section(unknown.out);
  EXPECT_TRUE(section.starts_with("Provider Check:\n  Provider:                 FAILED ")) << section;
  EXPECT_TRUE(
      section.ends_with("\n  Hint:                     Check the provider name and config, or run 'nuvex configure'\n"))
      << section;
}

TEST(SecretKeys, WordsDecide) {
  const std::pair<const char*, bool> cases[] = {
      {"OPENAI_API_KEY", true},  {"apiKey", true},          {"x-auth-token", true},
      {"db.password", true},     {"CLIENT_SECRET", true},   {"key", true},
      {"Password", true},        {"refreshToken", true},    {"NUVEX_MAX_TOKENS", false},
      {"KEYBOARD", false},       {"monkey", false},         {"secretary", false},
      {"NUVEX_PROVIDER", false}, {"tokenizer_path", false}, {"", false},
  };
  for (const auto& [key, secret] : cases) EXPECT_EQ(info::is_secret_key(key), secret) << key;
}

TEST(SettingsListing, EmptySettingsSayHowToConfigure) {
  EXPECT_EQ(info::config_listing(base::Json::object()),
            "  No configuration values set\n  Run 'nuvex configure' to configure nuvex\n");
  EXPECT_EQ(info::config_listing(base::Json::parse(R"({"b": 1, "a": {"z": 1, "w": "token"}, "TOKEN": "t"})")),
            "  TOKEN: ****\n  a:\n    z: 1\n    w: token\n  b: 1\n");
}

TEST(SecretKeys, MaskingKeepsKeysAndStructure) {
  const auto values = base::Json::parse(R"({
    "servers": [{"name": "a", "headers": {"X-Key": "h"}, "envs": {"PATH": "/bin"}, "timeout": 3}],
    "auth": {"apiKey": {"nested": "v"}, "user": "me"},
    "NUVEX_MAX_TOKENS": 4096
  })");
  const auto masked = info::mask_config_values(values);
  EXPECT_EQ(masked, base::Json::parse(R"({
    "servers": [{"name": "a", "headers": {"X-Key": "****"}, "envs": {"PATH": "****"}, "timeout": 3}],
    "auth": {"apiKey": "****", "user": "me"},
    "NUVEX_MAX_TOKENS": 4096
  })"));
}

}  // namespace
}  // namespace nuvex::cli::testing
