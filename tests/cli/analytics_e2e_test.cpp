// Analytics as the built program sends them: with consent and the project's
// key configured, one session_started per new session against a loopback
// capture service, its number counted across runs in the installation file;
// with consent and no key, no request; without consent, no request and no
// file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "cli/session/e2e/loopback_model.hpp"
#include "core/session/schema.hpp"
#include "fakes/capture_server.hpp"
#include "fakes/pty.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

class AnalyticsE2e : public LoopbackModel {
 protected:
  static constexpr const char* kApiKey = "phc_e2e_project";

  // The project's key as a user configures it: in the settings file.
  void configure_api_key() const {
    fakes::write_file(root_.path() / "config" / "config.yaml", std::string("NUVEX_POSTHOG_API_KEY: ") + kApiKey + "\n");
  }

  // The model's settings without their declined consent, plus `extra`.
  testing::EnvList env(testing::EnvList extra) const {
    testing::EnvList out;
    for (auto& [name, value] : model_env())
      if (name != "NUVEX_TELEMETRY_ENABLED") out.emplace_back(name, value);
    out.emplace_back("NUVEX_POSTHOG_HOST", capture_.host());
    for (auto& e : extra) out.push_back(std::move(e));
    return out;
  }
  testing::NuvexRun run(testing::EnvList extra) {
    return testing::run_nuvex(root_.path(), {"run", "-t", "hi"}, env(std::move(extra)));
  }
  fs::path installation_file() const { return root_.path() / "state" / "telemetry_installation.json"; }

  fakes::CaptureServer capture_;
};

TEST_F(AnalyticsE2e, EachNewSessionIsReportedOnceAndCountedAcrossRuns) {
  configure_api_key();
  for (int n = 1; n <= 2; ++n) {
    auto result = run({{"NUVEX_TELEMETRY_ENABLED", "true"}});
    ASSERT_EQ(result.status, 0) << result.err;
    auto events = capture_.events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(n)) << "run " << n;
    EXPECT_EQ(capture_.seen().size(), events.size());
    auto& event = events.back();
    EXPECT_EQ(event["event"], "session_started");
    EXPECT_EQ(event["api_key"], kApiKey);
    auto& p = event["properties"];
    EXPECT_EQ(p["session_number"], n);
    EXPECT_EQ(p["db_schema_version"], session::CURRENT_SCHEMA_VERSION);
    EXPECT_EQ(p["interface"], "cli");
    EXPECT_EQ(p["is_resumed"], false);
    EXPECT_EQ(p["provider"], "openai");
    EXPECT_EQ(p["model"], "gpt-4o");
    EXPECT_TRUE(p["install_method"].is_string());
    EXPECT_EQ(p["days_since_install"], 0);
    EXPECT_EQ(p["total_sessions"], n);
    EXPECT_TRUE(p["total_tokens"].is_number()) << p.dump();
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(p["os"], "linux");
    EXPECT_EQ(p["arch"], "x86_64");
#endif
    EXPECT_EQ(event["distinct_id"], events.front()["distinct_id"]);
  }
  struct stat st {};
  ASSERT_EQ(::stat(installation_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = base::Json::parse(base::read_file(installation_file()).value_or("{}"));
  EXPECT_EQ(stored["session_count"], 2);
  EXPECT_EQ(stored["installation_id"], capture_.events().front()["distinct_id"]);
}

// Bare `nuvex` names its front end before it creates its session: the
// session's event reads the name on a task of its own, which once ran
// before the chat was set up and reported "unknown" about every other run.
TEST_F(AnalyticsE2e, TheDefaultChatReportsItsInterfaceEveryTime) {
  configure_api_key();
  constexpr int kRuns = 8;
  for (int n = 1; n <= kRuns; ++n) {
    fakes::PtyProcess pty(testing::nuvex_pty_options(
        root_.path(), {}, env({{"NUVEX_TELEMETRY_ENABLED", "true"}, {"NUVEX_DISABLE_SESSION_NAMING", "true"}})));
    ASSERT_TRUE(pty.expect("Enter to send", testing::TerminalSession::kPatience)) << pty.output();
    pty.write("/exit\r");
    auto status = pty.wait(testing::TerminalSession::kPatience);
    ASSERT_TRUE(status) << pty.output();
    ASSERT_EQ(fakes::PtyProcess::exit_code(*status), 0) << pty.output();
    auto events = capture_.events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(n)) << "run " << n;
    EXPECT_EQ(events.back()["event"], "session_started");
    EXPECT_EQ(events.back()["properties"]["interface"], "cli") << "run " << n;
  }
}

// The program carries no key of its own: a user's yes with none configured
// sends nothing anywhere, and the session is still counted.
TEST_F(AnalyticsE2e, AConsentedRunWithoutAnApiKeySendsNothing) {
  auto result = run({{"NUVEX_TELEMETRY_ENABLED", "true"}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(capture_.seen().empty());
  auto stored = base::Json::parse(base::read_file(installation_file()).value_or("{}"));
  EXPECT_EQ(stored["session_count"], 1);
}

TEST_F(AnalyticsE2e, WithoutConsentNothingLeavesAndNoFileIsWritten) {
  const std::vector<std::pair<const char*, testing::EnvList>> cases = {
      {"never chosen", {}},
      {"declined", {{"NUVEX_TELEMETRY_ENABLED", "false"}}},
      {"switched off", {{"NUVEX_TELEMETRY_ENABLED", "true"}, {"NUVEX_TELEMETRY_OFF", "1"}}},
      {"off set to 0", {{"NUVEX_TELEMETRY_ENABLED", "true"}, {"NUVEX_TELEMETRY_OFF", "0"}}},
      {"off set empty", {{"NUVEX_TELEMETRY_ENABLED", "true"}, {"NUVEX_TELEMETRY_OFF", ""}}},
  };
  // With a key, so that only the missing consent holds the events back.
  configure_api_key();
  for (const auto& [name, extra] : cases) {
    auto result = run(extra);
    ASSERT_EQ(result.status, 0) << name << ": " << result.err;
    EXPECT_TRUE(capture_.seen().empty()) << name;
    EXPECT_FALSE(fs::exists(installation_file())) << name;
  }
}

}  // namespace
}  // namespace nuvex::cli
