#include <gtest/gtest.h>

#include <string>

#include "commands_fixture.hpp"
#include "core/diagnostics/log_files.hpp"
#include "core/doctor/doctor.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;

constexpr std::string_view kNotice =
    "**Nuvex Doctor**\n\n`/doctor` requires the Developer extension, but it is disabled for this session.\n\nEnable "
    "it for this session and run `/doctor` again:\n- CLI: `/builtin developer`\n- Vodever: select **Developer** in "
    "the session extension selector.";

constexpr std::string_view kClosing =
    "\nUse your tools to investigate what might be wrong. Check if common developer tools are available (git, etc.) "
    "and report what you find.";

// What the program installs at start-up fits the slot.
static_assert(std::is_constructible_v<WorkingProviderCheck, decltype(&nuvex::doctor::ensure_working_provider)>);

class Doctor : public testing_support::CommandTest {
 protected:
  Doctor() {
    previous_ = set_working_provider_check([this](Agent&, std::string_view session_id) {
      ++checks;
      checked_session = std::string(session_id);
      return check_answer;
    });
  }
  ~Doctor() override { set_working_provider_check(std::move(previous_)); }

  void add_developer() { add_fake_extension(config::ExtensionConfig::Builtin{.name = "developer"}); }
  static std::filesystem::path logs() { return config::Paths::state_dir() / "logs"; }

  int checks = 0;
  std::string checked_session;
  base::Result<std::optional<Message>> check_answer = std::optional<Message>();

 private:
  WorkingProviderCheck previous_;
};

TEST_F(Doctor, NeedsTheDeveloperExtensionAsBuiltinOrPlatform) {
  ASSERT_EQ(kNotice.size(), 246u);
  EXPECT_EQ(reply("/doctor").as_concat_text(), kNotice);
  // A server that happens to be called "developer" is not the extension.
  add_fake_extension(config::ExtensionConfig::Stdio{.name = "Developer", .cmd = "dev-server"});
  const Message notice = reply("/doctor");
  EXPECT_EQ(notice.role, conversation::Role::Assistant);
  EXPECT_EQ(notice.as_concat_text(), kNotice);
  EXPECT_EQ(checks, 0);
}

TEST_F(Doctor, TheProviderCheckAnswersFirst) {
  add_developer();
  check_answer = std::optional<Message>(Message::assistant().with_text("**Nuvex Doctor**\n\nswitched"));
  EXPECT_EQ(reply("/doctor").as_concat_text(), "**Nuvex Doctor**\n\nswitched");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(checked_session, session.id);

  check_answer = base::fail("could not save the switch");
  EXPECT_EQ(error_of("/doctor"), "could not save the switch");
}

TEST_F(Doctor, DiagnosticsForTheModelWithoutLogs) {
  add_developer();
  const Message m = reply("/doctor");
  EXPECT_EQ(m.role, conversation::Role::User);
  EXPECT_TRUE(ordinary(m));
  const std::string text = m.as_concat_text();
  EXPECT_TRUE(text.starts_with("I ran /doctor because something seems off. Here's my system info:\n\nApp Version: "))
      << text;
  EXPECT_NE(text.find("\nLoaded extensions: developer\nConfig file: " + diagnostics::config_path().string() + "\n" +
                      std::string(kClosing)),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(kClosing));
  EXPECT_EQ(text.find("```"), std::string::npos);
}

TEST_F(Doctor, LogsAreQuotedWithCredentialsRedacted) {
  add_developer();
  add_fake_extension(config::ExtensionConfig::Builtin{.name = "memory"});
  std::string cli;
  for (int i = 0; i < 60; ++i) cli += "line " + std::to_string(i) + "\n";
  cli += "DEBUG sending request: authorization: Bearer sk-cli-secret\n";
  cli += "GET https://api.example/v1/models?key=AIza-cli-secret&alt=sse\n";
  fakes::write_file(logs() / "cli" / "2025-01-01" / "session.log", cli);
  // The cut of the long request log falls inside the key: it must not leave
  // part of it behind.
  const std::string request = R"({"model":"m","payload":")" + std::string(4980, 'a') +
                              R"(","headers":{"x-api-key":"REQSECRET-)" + std::string(40, 'Z') + R"("},"tail":")" +
                              std::string(6000, 'b') + R"("})" + "\n";
  fakes::write_file(logs() / "llm_request.0.jsonl", request);

  const std::string text = reply("/doctor").as_concat_text();
  EXPECT_NE(text.find("\nLoaded extensions: developer, memory\n"), std::string::npos) << text;
  const std::size_t cli_at = text.find("\nRecent CLI log:\n```\nline 12\n");
  ASSERT_NE(cli_at, std::string::npos) << text;
  EXPECT_EQ(text.find("line 11\n"), std::string::npos);
  EXPECT_NE(text.find("line 59\nDEBUG sending request: authorization: [REDACTED]\n"
                      "GET https://api.example/v1/models?key=[REDACTED]&alt=sse\n```\n"),
            std::string::npos)
      << text;
  const std::size_t request_at = text.find("\nLast LLM request log:\n```\n{\"model\":\"m\"");
  ASSERT_NE(request_at, std::string::npos) << text;
  EXPECT_GT(request_at, cli_at);
  EXPECT_NE(text.find(" bytes omitted) ...\n\n"), std::string::npos);
  // The file's own final line feed, then the fence.
  EXPECT_TRUE(text.ends_with("\"}\n\n```\n" + std::string(kClosing))) << text.substr(text.size() - 300);
  for (const char* secret : {"sk-cli-secret", "AIza-cli-secret", "REQSECRET", "ZZZZ"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(Doctor, UnreadableLogsAreLeftOut) {
  add_developer();
  fakes::write_file(logs() / "cli" / "session.log", "\xff\xfe not text\n");
  fakes::write_file(logs() / "llm_request.0.jsonl", "\xff\xfe");
  const std::string text = reply("/doctor").as_concat_text();
  EXPECT_EQ(text.find("Recent CLI log:"), std::string::npos);
  EXPECT_EQ(text.find("Last LLM request log:"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::turn
