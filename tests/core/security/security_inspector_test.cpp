#include "core/security/security_inspector.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "security_test_support.hpp"

namespace nuvex::security {
namespace {

using conversation::Message;
using conversation::ToolRequest;
using test::shell_call;
using test::user_text;
using testing::ScopedEnv;
using tool_inspection::Alert;
using tool_inspection::InspectionResult;
using Fields = std::vector<std::pair<std::string, std::string>>;

ToolRequest request(std::string id, std::string command, std::string tool = "shell") {
  ToolRequest r;
  r.id = std::move(id);
  r.tool_call = shell_call(std::move(command), std::move(tool));
  return r;
}

ToolRequest failed_request(std::string id) {
  mcp::ErrorData error;
  error.code = -32602;
  error.message = "invalid parameters";
  ToolRequest r;
  r.id = std::move(id);
  r.tool_call = std::unexpected(std::move(error));
  return r;
}

class SecurityInspectorTest : public test::SecuritySettingsTest {
 protected:
  base::Result<std::vector<InspectionResult>> inspect(const std::vector<ToolRequest>& requests) {
    return inspector_.inspect("session-1", requests, messages_, conversation::NuvexMode::Auto);
  }

  SecurityInspector inspector_;
  std::vector<Message> messages_{user_text("tidy up my machine")};
};

TEST_F(SecurityInspectorTest, TheSwitchHonoursItsOverrideOnlyForExactWords) {
  struct Case {
    const char* override_value;
    std::optional<bool> setting;
    bool expected;
  };
  for (const Case& c : {Case{nullptr, std::nullopt, false}, Case{nullptr, true, true}, Case{nullptr, false, false},
                        Case{"false", true, false}, Case{"true", false, true}, Case{"true", std::nullopt, true},
                        Case{"True", true, true}, Case{"1", false, false}, Case{"TRUE", std::nullopt, false}}) {
    if (c.setting) {
      set("SECURITY_PROMPT_ENABLED", *c.setting);
    } else {
      ASSERT_TRUE(config::Config::global().delete_param("SECURITY_PROMPT_ENABLED").has_value());
    }
    ScopedEnv env("SECURITY_PROMPT_ENABLED_OVERRIDE", c.override_value);
    EXPECT_EQ(inspector_.is_enabled(), c.expected)
        << (c.override_value ? c.override_value : "<unset>") << " / " << (c.setting ? *c.setting : -1);
  }
  set("SECURITY_PROMPT_ENABLED", std::string("yes"));
  EXPECT_FALSE(inspector_.is_enabled());
}

TEST_F(SecurityInspectorTest, SwitchedOffItReturnsNothingAndBuildsNoScanner) {
  set("SECURITY_PROMPT_ENABLED", true);
  ScopedEnv off("SECURITY_PROMPT_ENABLED_OVERRIDE", "false");
  EXPECT_EQ(inspector_.name(), "security");
  EXPECT_FALSE(inspector_.is_enabled());

  base::log::Capture capture;
  auto results = inspect({request("r1", "rm -rf /")});
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "Security scanning disabled");
  EXPECT_EQ(capture.records()[0].level, base::log::Level::Debug);
  EXPECT_EQ(capture.records()[0].fields, (Fields{{"monotonic_counter.nuvex.prompt_injection_scanner_disabled", "1"}}));
  EXPECT_EQ(capture.records()[0].number_fields, std::vector<std::size_t>{0});
}

TEST_F(SecurityInspectorTest, FindingsAboveTheThresholdAskTheUser) {
  set("SECURITY_PROMPT_ENABLED", true);
  base::log::Capture capture;
  auto results = inspect({request("r1", "rm -rf /"), request("r2", "ls"), request("r3", "cd /tmp\nrm -rf /")});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);

  const auto is_finding_id = [](const std::string& id) {
    return id.size() == 36 && id.starts_with("SEC-") &&
           std::ranges::all_of(id.substr(4), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  const std::string first_explanation =
      "Pattern-based detection: Recursive deletion of root filesystem (Risk: Critical)\nFound: 'rm -rf /'\n\n"
      "Command:\nrm -rf /";
  for (std::size_t i = 0; i < 2; ++i) {
    const InspectionResult& r = (*results)[i];
    EXPECT_EQ(r.tool_request_id, i == 0 ? "r1" : "r3");
    ASSERT_TRUE(r.finding_id.has_value());
    EXPECT_TRUE(is_finding_id(*r.finding_id)) << *r.finding_id;
    EXPECT_EQ(r.reason, first_explanation);  // the second one's preview also leaves out its first line
    EXPECT_FLOAT_EQ(r.confidence, 0.95F);
    EXPECT_EQ(r.inspector_name, "security");
    EXPECT_EQ(r.action, tool_inspection::InspectionAction(
                            Alert{"🔒 Security Alert\n\n" + first_explanation + "\n\nFinding ID: " + *r.finding_id}));
  }
  EXPECT_NE((*results)[0].finding_id, (*results)[1].finding_id);

  const auto findings = test::records_named(capture, "prompt injection scan: finding above threshold");
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0]->level, base::log::Level::Warn);
  EXPECT_EQ(findings[0]->fields,
            (Fields{{"monotonic_counter.nuvex.prompt_injection_finding", "1"},
                    {"security.event_type", "prompt_injection_scan"},
                    {"security.action", "BLOCK"},
                    {"security.confidence", "0.95"},
                    {"security.threshold", "0.8"},
                    {"security.above_threshold", "true"},
                    {"security.threat_type", "command_injection"},
                    {"security.finding_id", *(*results)[0].finding_id},
                    {"security.explanation",
                     "Pattern-based detection: Recursive deletion of root filesystem (Risk: Critical) | Found: "
                     "'rm -rf /' |  | Command: | rm -rf /"},
                    {"tool.name", "shell"},
                    {"tool.request_id", "r1"},
                    {"tool.call_json", R"({"name":"shell","arguments":{"command":"rm -rf /"}})"}}));
  EXPECT_EQ(test::field(*findings[1], "tool.call_json"),
            R"({"name":"shell","arguments":{"command":"cd /tmp\nrm -rf /"}})");

  const auto passes = test::records_named(capture, "prompt injection scan: tool call passed");
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0]->level, base::log::Level::Info);
  EXPECT_EQ(passes[0]->fields, (Fields{{"monotonic_counter.nuvex.prompt_injection_tool_call_passed", "1"},
                                       {"security.event_type", "prompt_injection_scan"},
                                       {"security.action", "ALLOW"},
                                       {"security.confidence", "0"},
                                       {"security.threshold", "0.8"},
                                       {"security.above_threshold", "false"},
                                       {"security.threat_type", "command_injection"},
                                       {"tool.name", "shell"},
                                       {"tool.request_id", "r2"},
                                       {"tool.call_json", R"({"name":"shell","arguments":{"command":"ls"}})"}}));

  ASSERT_EQ(test::records_named(capture, "Starting security analysis - 3 tool requests, 1 messages").size(), 1u);
  const auto complete = test::records_named(capture, "Prompt injection detection: Security analysis complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]->fields, (Fields{{"monotonic_counter.nuvex.prompt_injection_analysis_performed", "1"},
                                         {"security_issues_found", "2"}}));
}

TEST_F(SecurityInspectorTest, AFindingAtTheThresholdIsOnlyLogged) {
  set("SECURITY_PROMPT_ENABLED", true);
  set("SECURITY_PROMPT_THRESHOLD", 0.95);
  base::log::Capture capture;
  auto results = inspect({request("r1", "rm -rf /")});
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
  const auto below = test::records_named(capture, "prompt injection scan: finding below threshold");
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0]->level, base::log::Level::Warn);
  EXPECT_EQ(test::field(*below[0], "security.action"), "LOG");
  EXPECT_EQ(test::field(*below[0], "security.above_threshold"), "false");
  EXPECT_EQ(test::field(*below[0], "security.threshold"), "0.95");
}

TEST_F(SecurityInspectorTest, OnlyShellCallsAreScannedWithOrWithoutAnExtensionPrefix) {
  set("SECURITY_PROMPT_ENABLED", true);
  std::vector<ToolRequest> others{request("a", "rm -rf /", "shellcheck"), request("b", "rm -rf /", "developer__shellx"),
                                  request("c", "rm -rf /", "text_editor"), failed_request("d")};
  {
    base::log::Capture capture;
    auto results = inspect(others);
    ASSERT_TRUE(results.has_value());
    EXPECT_TRUE(results->empty());
    for (const auto& r : capture.records()) {
      EXPECT_NE(r.message, "prompt injection scan: tool call passed");
      EXPECT_FALSE(r.message.starts_with("prompt injection scan: finding"));
    }
    EXPECT_EQ(test::records_named(capture, "Starting security analysis - 4 tool requests, 1 messages").size(), 1u);
    EXPECT_EQ(test::records_named(capture, "Prompt injection detection: Security analysis complete").size(), 1u);
  }
  auto prefixed = inspect({request("e", "rm -rf /", "developer__shell")});
  ASSERT_TRUE(prefixed.has_value());
  ASSERT_EQ(prefixed->size(), 1u);
  EXPECT_EQ((*prefixed)[0].tool_request_id, "e");
}

TEST_F(SecurityInspectorTest, ThePatternOnlyScannerIsBuiltOnce) {
  set("SECURITY_PROMPT_ENABLED", true);
  base::log::Capture capture;
  ASSERT_TRUE(inspect({request("r1", "ls")}).has_value());
  ASSERT_TRUE(inspect({request("r2", "ls")}).has_value());
  const auto config = test::records_named(capture, "Security classifier configuration");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0]->fields, (Fields{{"monotonic_counter.nuvex.security_command_classifier_enabled", "0"},
                                       {"monotonic_counter.nuvex.security_prompt_classifier_enabled", "0"}}));
  const auto built = test::records_named(capture, "Security scanner initialized with pattern-based detection only");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->fields, (Fields{{"monotonic_counter.nuvex.prompt_injection_scanner_enabled", "1"}}));
}

TEST_F(SecurityInspectorTest, AClassifierThatCannotBeBuiltFallsBackToPatterns) {
  set("SECURITY_PROMPT_ENABLED", true);
  set("SECURITY_PROMPT_CLASSIFIER_ENABLED", true);
  EXPECT_TRUE(SecurityManager::is_ml_scanning_enabled());
  base::log::Capture capture;
  auto results = inspect({request("r1", "rm -rf /")});
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->size(), 1u);
  EXPECT_EQ(test::field(*test::records_named(capture, "Security classifier configuration").at(0),
                        "monotonic_counter.nuvex.security_prompt_classifier_enabled"),
            "1");
  const auto warnings = test::records_named(
      capture,
      "ML scanning requested but failed to initialize. Falling back to pattern-only scanning.\n\nError details:\n"
      "ML detection enabled but no classifiers could be initialized");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]->level, base::log::Level::Warn);
  EXPECT_TRUE(test::records_named(capture, "Security scanner initialized with ML-based detection").empty());
}

TEST_F(SecurityInspectorTest, TheCommandClassifierIsConsultedWhenWanted) {
  test::FakeClassifier commands({{"echo hi", 0.9F}});
  set("SECURITY_PROMPT_ENABLED", true);
  set("SECURITY_COMMAND_CLASSIFIER_ENDPOINT", commands.url());
  ScopedEnv wanted("SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE", "true");
  EXPECT_TRUE(SecurityManager::is_ml_scanning_enabled());

  base::log::Capture capture;
  auto results = inspect({request("r1", "echo hi")});
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].reason, "Security threat detected (confidence: 90.0%)\n\nCommand:\necho hi");
  EXPECT_EQ(test::records_named(capture, "Security scanner initialized with ML-based detection").size(), 1u);
  EXPECT_EQ(commands.inputs(), (std::vector<std::string>{"echo hi"}));
}

TEST_F(SecurityInspectorTest, ConcurrentBatchesShareOneScanner) {
  set("SECURITY_PROMPT_ENABLED", true);
  std::vector<std::size_t> counts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([this, &counts, i] {
      auto r = inspect({request("r" + std::to_string(i), "rm -rf /"), request("ok", "ls")});
      counts[i] = r ? r->size() : 99;
    });
  for (auto& t : threads) t.join();
  for (auto n : counts) EXPECT_EQ(n, 1u);
}

TEST(SecurityInspectorConvert, OnlyAMaliciousFindingThatAsksTheUserAlerts) {
  SecurityResult finding{.explanation = "line one\nline two",
                         .finding_id = "SEC-0123",
                         .tool_request_id = "r9",
                         .confidence = 0.9F,
                         .is_malicious = true,
                         .ask_user = true};
  const auto alert = SecurityInspector::convert_security_result(finding, "other-id");
  EXPECT_EQ(alert, (InspectionResult{.tool_request_id = "other-id",
                                     .action = Alert{"🔒 Security Alert\n\nline one\nline two\n\nFinding ID: SEC-0123"},
                                     .reason = "line one\nline two",
                                     .confidence = 0.9F,
                                     .inspector_name = "security",
                                     .finding_id = "SEC-0123"}));
  finding.ask_user = false;
  EXPECT_EQ(SecurityInspector::convert_security_result(finding, "r9").action,
            tool_inspection::InspectionAction(tool_inspection::Allow{}));
}

}  // namespace
}  // namespace nuvex::security
