#include "core/otel/posthog/analytics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/otel/posthog.hpp"
#include "core/otel/posthog/capture.hpp"
#include "core/otel/posthog/installation.hpp"
#include "core/otel/posthog/platform.hpp"
#include "core/otel/posthog/session_context.hpp"
#include "fakes/capture_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/extensions.hpp"
#include "store/config/paths.hpp"

namespace nuvex::otel::posthog {
namespace {

namespace fs = std::filesystem;
using base::Json;
using nuvex::testing::ScopedEnv;

// Waiting ends as soon as every capture is done; the bound only stops a
// broken test.
constexpr std::chrono::seconds kPatience{60};

class Analytics : public fakes::SettingsRootTest {
 protected:
  Analytics()
      : SettingsRootTest({"NUVEX_TELEMETRY_OFF", "NUVEX_TELEMETRY_ENABLED", "NUVEX_POSTHOG_HOST",
                          "NUVEX_POSTHOG_API_KEY", "NUVEX_PROVIDER", "NUVEX_MODEL", "NUVEX_MODE", "NUVEX_MAX_TURNS",
                          "NUVEX_VODEVER"}) {}

  void SetUp() override { install_analytics(facts()); }

  SessionStoreFacts facts(bool totals_fail = false) const {
    return {.db_schema_version = 17, .totals = [totals_fail]() -> base::Result<SessionTotals> {
              if (totals_fail) return base::fail("store closed");
              return SessionTotals{3, 99};
            }};
  }

  static fs::path file() { return config::Paths::in_state_dir(std::string(kInstallationFileName)); }
  static InstallationData stored() {
    auto read = parse_installation(base::read_file(file()).value_or(""));
    EXPECT_TRUE(read) << "no installation file";
    return read.value_or(InstallationData{});
  }

  static constexpr const char* kApiKey = "phc_fixture";
  fakes::CaptureServer capture_;
  ScopedEnv host_{"NUVEX_POSTHOG_HOST", capture_.host().c_str()};
  ScopedEnv key_{"NUVEX_POSTHOG_API_KEY", kApiKey};
  ScopedEnv consent_{"NUVEX_TELEMETRY_ENABLED", "true"};
};

TEST_F(Analytics, NamedEventLeavesCleanedUnderTheInstallationsIdentity) {
  const auto properties = Json::parse(R"({
      "trigger": "automated", "interface": "desktop", "os": "beos", "source": "cli", "duration_seconds": 12,
      "api_key": "k", "SessionToken": "t", "Client_Secret": "s", "password": "p", "credentials": "c", "monkey": "m",
      "path": "/home/alice/x", "nested": {"mail": "a@b.io"}})");
  ASSERT_TRUE(emit_event("schedule_job_completed", properties));

  auto seen = capture_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/capture/");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  Json event = seen[0].json;
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "event", "distinct_id", "properties", "timestamp"}));
  EXPECT_EQ(event["api_key"], kApiKey);
  EXPECT_EQ(event["event"], "schedule_job_completed");
  // The installation record is read (here: made) but not counted.
  const auto record = stored();
  EXPECT_EQ(event["distinct_id"], record.installation_id);
  EXPECT_EQ(record.session_count, 0u);
  const std::string timestamp = event["timestamp"];
  EXPECT_TRUE(timestamp.ends_with("+00:00")) << timestamp;
  EXPECT_TRUE(base::parse_rfc3339(timestamp)) << timestamp;

  Json sent = event["properties"];
  EXPECT_EQ(sent["trigger"], "automated");
  EXPECT_EQ(sent["duration_seconds"], 12);
  // Fixed values win over the caller's.
  EXPECT_EQ(sent["interface"], "vodever");
  EXPECT_EQ(sent["source"], "ui");
  EXPECT_EQ(sent["os"], std::string(build_os()));
  EXPECT_EQ(sent["arch"], std::string(build_arch()));
  EXPECT_EQ(sent["version"], std::string(program_version()));
  EXPECT_EQ(sent.contains("platform_version"), get_platform_version().has_value());
  for (const char* dropped : {"api_key", "SessionToken", "Client_Secret", "password", "credentials", "monkey"})
    EXPECT_FALSE(sent.contains(dropped)) << dropped;
  EXPECT_EQ(sent["path"], "[REDACTED]/x");
  EXPECT_EQ(sent["nested"]["mail"], "[REDACTED]");
}

TEST_F(Analytics, ErrorEventsCarryTheirCategoryNeverTheMessage) {
  emit_error("tool_execution_failed", "shell: permission denied reading /home/alice/notes.txt");
  emit_error_with_context("recipe_schedule",
                          {.component = "scheduler", .action = "add", .error_message = "database is locked"});
  ASSERT_TRUE(emit_event("error_occurred", Json{{"error_type", "rate limit hit"}}));
  emit_custom_slash_command_used();
  finish_pending_captures(kPatience);

  auto seen = capture_.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (auto& request : seen) {
    for (const char* word : {"permission denied", "alice", "notes", "locked"})
      EXPECT_EQ(request.body.find(word), std::string::npos) << word << " in " << request.body;
    EXPECT_EQ(request.json["distinct_id"], stored().installation_id);
  }
  auto find = [&](std::string_view error_type) -> Json {
    for (auto& request : seen)
      if (request.json["properties"].value("error_type", "") == error_type) return request.json;
    ADD_FAILURE() << "no event for " << error_type;
    return Json::object();
  };
  auto tool = find("tool_execution_failed");
  EXPECT_EQ(tool["event"], "error_occurred");
  EXPECT_EQ(tool["properties"]["error_category"], "permission_error");
  auto scheduled = find("recipe_schedule");
  EXPECT_EQ(scheduled["properties"]["error_category"], "database_error");
  EXPECT_EQ(scheduled["properties"]["component"], "scheduler");
  EXPECT_EQ(scheduled["properties"]["action"], "add");
  EXPECT_EQ(find("rate limit hit")["properties"]["error_category"], "rate_limit");
  EXPECT_EQ(std::ranges::count_if(
                seen, [](const auto& r) { return r.json.value("event", "") == "custom_slash_command_used"; }),
            1);
}

TEST_F(Analytics, WithoutConsentNothingIsSentAndNoFileIsWritten) {
  ScopedEnv declined("NUVEX_TELEMETRY_ENABLED", "false");
  emit_session_started();
  emit_error("tool_execution_failed", "boom");
  emit_custom_slash_command_used();
  EXPECT_TRUE(emit_event("onboarding_started", Json::object()));
  EXPECT_TRUE(emit_event("telemetry_preference_set", Json{{"enabled", false}}));
  EXPECT_TRUE(emit_event("schedule_job_started", Json{{"trigger", "automated"}}));
  finish_pending_captures(kPatience);
  EXPECT_TRUE(capture_.seen().empty());
  EXPECT_FALSE(fs::exists(config::Paths::state_dir())) << "the state folder was made";
}

// No key of the program's own stands in: a consented event with none
// configured stays on the machine, and the log says why once.
TEST_F(Analytics, WithoutAnApiKeyNothingIsSentAndOneDebugLineSaysWhy) {
  base::log::Capture capture;
  for (const char* key : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv unset("NUVEX_POSTHOG_API_KEY", key);
    EXPECT_TRUE(emit_event("schedule_job_started", Json::object()));
    EXPECT_TRUE(emit_event("error_occurred", Json{{"error_type", "boom"}}));
    emit_session_started();
    emit_error("tool_execution_failed", "boom");
    emit_custom_slash_command_used();
    finish_pending_captures(kPatience);
  }
  EXPECT_TRUE(capture_.seen().empty());
  const auto why = std::ranges::count_if(capture.records(), [](const base::log::Record& r) {
    return r.level == base::log::Level::Debug && r.message.find("NUVEX_POSTHOG_API_KEY") != std::string::npos;
  });
  EXPECT_EQ(why, 1);
  // The installation record is kept as before.
  EXPECT_EQ(stored().session_count, 2u);
}

TEST_F(Analytics, AllowedOnlyWhenSwitchedOnAndNotSwitchedOff) {
  struct Case {
    bool off_set;
    const char* enabled;
    bool allowed;
  };
  for (const Case& c : {Case{false, "true", true}, Case{true, "true", false}, Case{false, "false", false},
                        Case{false, nullptr, false}, Case{false, "1", false}, Case{false, "yes", false}}) {
    ScopedEnv enabled("NUVEX_TELEMETRY_ENABLED", c.enabled);
    EXPECT_EQ(analytics_allowed(c.off_set, config::Config::global()), c.allowed)
        << c.off_set << " " << (c.enabled ? c.enabled : "<unset>");
  }
  // The answer the consent dialog stores in the settings file counts too.
  ScopedEnv unset("NUVEX_TELEMETRY_ENABLED", nullptr);
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_TELEMETRY_ENABLED", true));
  EXPECT_TRUE(analytics_allowed(false, config::Config::global()));
  EXPECT_FALSE(analytics_allowed(true, config::Config::global()));
}

TEST_F(Analytics, SessionStartedCountsEachSessionAndReportsTheTable) {
  ScopedEnv provider("NUVEX_PROVIDER", "openai");
  ScopedEnv model("NUVEX_MODEL", "gpt-4o");
  ScopedEnv mode("NUVEX_MODE", "smart_approve");
  ScopedEnv turns("NUVEX_MAX_TURNS", "25");
  set_session_context("cli", true);
  emit_session_started();
  emit_session_started();
  finish_pending_captures(kPatience);

  auto events = capture_.events();
  ASSERT_EQ(events.size(), 2u);
  std::ranges::sort(events, {}, [](const Json& e) { return e.at("properties").value("session_number", 0); });
  const auto record = stored();
  EXPECT_EQ(record.session_count, 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["event"], "session_started");
    EXPECT_EQ(events[i]["distinct_id"], record.installation_id);
    EXPECT_EQ(events[i]["properties"]["session_number"], i + 1);
  }
  Json expected = Json::parse(R"({"is_dev": false, "interface": "cli", "is_resumed": true, "days_since_install": 0,
      "provider": "openai", "model": "gpt-4o", "setting_mode": "smart_approve", "setting_max_turns": 25,
      "db_schema_version": 17, "total_sessions": 3, "total_tokens": 99, "session_number": 1})");
  expected["os"] = std::string(build_os());
  expected["arch"] = std::string(build_arch());
  expected["version"] = std::string(program_version());
  expected["install_method"] = detect_install_method();
  if (auto platform = get_platform_version()) expected["platform_version"] = *platform;
  const auto extensions = config::extensions::get_enabled_extensions();
  expected["extensions_count"] = extensions.size();
  expected["extensions"] = Json::array();
  for (const auto& e : extensions) expected["extensions"].push_back(e.name());
  Json sent = events[0]["properties"];
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(sent[key], value) << key;
  for (const auto& [key, value] : sent.items()) EXPECT_TRUE(expected.contains(key)) << "unexpected " << key;
}

TEST_F(Analytics, SessionStartedLeavesOutWhatCannotBeRead) {
  ScopedEnv turns("NUVEX_MAX_TURNS", "many");
  const auto now = std::chrono::system_clock::now();
  InstallationData record{"id", now - std::chrono::hours(49), 5};
  auto properties = session_started_properties(record, facts(true), now);
  for (const char* absent :
       {"setting_max_turns", "total_sessions", "total_tokens", "setting_mode", "provider", "model"})
    EXPECT_FALSE(properties.contains(absent)) << absent;
  EXPECT_EQ(properties["days_since_install"], 2);
  EXPECT_EQ(properties["session_number"], 5);
  record.first_seen = now + std::chrono::hours(25);
  EXPECT_EQ(session_started_properties(record, facts(), now)["days_since_install"], -1);
}

TEST_F(Analytics, AnyAnswerCountsAsSentAndNoAnswerFails) {
  capture_.answer_with(500);
  EXPECT_TRUE(emit_event("schedule_job_started", Json::object()));
  EXPECT_EQ(capture_.events().size(), 1u);

  ScopedEnv closed("NUVEX_POSTHOG_HOST", "http://127.0.0.1:1");
  auto refused = emit_event("schedule_job_started", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message().empty());
}

// The service accepts the connection and never answers: the capture gives up
// on its own rather than holding the caller.
TEST_F(Analytics, UnansweredCaptureGivesUpOnItsOwn) {
  capture_.hang();
  auto sent = emit_event("schedule_job_started", Json::object());
  ASSERT_FALSE(sent);
  EXPECT_EQ(capture_.events().size(), 1u);
}

TEST_F(Analytics, HostSettingIsHttpsOrLoopback) {
  struct Case {
    const char* host;
    const char* endpoint;  // null: refused
  };
  for (const Case& c :
       {Case{"", "https://us.i.posthog.com/capture/"},
        Case{"https://eu.example.com/", "https://eu.example.com/capture/"},
        Case{"http://127.0.0.1:9", "http://127.0.0.1:9/capture/"},
        Case{"http://localhost:9", "http://localhost:9/capture/"}, Case{"http://[::1]:9", "http://[::1]:9/capture/"},
        Case{"http://example.com", nullptr}, Case{"http://127.example.com", nullptr},
        Case{"ftp://example.com", nullptr}, Case{"not a url", nullptr}}) {
    ScopedEnv host("NUVEX_POSTHOG_HOST", c.host);
    auto settings = capture_settings(config::Config::global());
    if (!c.endpoint) {
      EXPECT_FALSE(settings) << c.host;
      continue;
    }
    ASSERT_TRUE(settings) << c.host << ": " << settings.error().full_message();
    EXPECT_EQ(settings->endpoint, c.endpoint);
    EXPECT_EQ(settings->api_key, kApiKey);
  }
  ScopedEnv key("NUVEX_POSTHOG_API_KEY", "phc_project");
  ASSERT_TRUE(emit_event("schedule_job_started", Json::object()));
  ASSERT_EQ(capture_.events().size(), 1u);
  EXPECT_EQ(capture_.events()[0]["api_key"], "phc_project");

  // A refused host gets no request at all.
  ScopedEnv plain("NUVEX_POSTHOG_HOST", "http://example.com");
  EXPECT_FALSE(emit_event("schedule_job_started", Json::object()));
}

}  // namespace
}  // namespace nuvex::otel::posthog
