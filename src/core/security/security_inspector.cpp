#include "core/security/security_inspector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "store/config/config.hpp"

namespace nuvex::security {

namespace {

std::string new_finding_id() {
  std::string uuid = base::uuid_v4();
  std::erase(uuid, '-');
  return "SEC-" + uuid;
}

// The call's name and arguments as compact JSON; "{}" when it cannot be
// written faithfully (text that is not UTF-8).
std::string call_json(const mcp::CallToolRequestParams& call) {
  base::Json json = base::Json::object();
  json["name"] = call.name;
  if (call.arguments) json["arguments"] = *call.arguments;
  auto text = base::to_compact_strict(json);
  return text ? std::move(*text) : std::string("{}");
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += " | ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view flag(bool b) { return b ? "true" : "false"; }

}  // namespace

bool SecurityManager::is_prompt_scanning_enabled() {
  if (auto forced = get_override("SECURITY_PROMPT_ENABLED_OVERRIDE")) return *forced;
  return config::Config::global().get_param<bool>("SECURITY_PROMPT_ENABLED").value_or(false);
}

bool SecurityManager::is_ml_scanning_enabled() {
  return classifier_wanted(ClassifierKind::Prompt) || classifier_wanted(ClassifierKind::Command);
}

const PromptInjectionScanner& SecurityManager::scanner() const {
  std::call_once(scanner_once_, [this] {
    const bool command = classifier_wanted(ClassifierKind::Command);
    const bool prompt = classifier_wanted(ClassifierKind::Prompt);
    base::log::info("Security classifier configuration",
                    {{"monotonic_counter.nuvex.security_command_classifier_enabled", command ? 1 : 0},
                     {"monotonic_counter.nuvex.security_prompt_classifier_enabled", prompt ? 1 : 0}});
    if (!command && !prompt) {
      base::log::info("Security scanner initialized with pattern-based detection only",
                      {{"monotonic_counter.nuvex.prompt_injection_scanner_enabled", 1}});
      scanner_.emplace();
      return;
    }
    auto ml = PromptInjectionScanner::with_ml_detection();
    if (ml) {
      base::log::info("Security scanner initialized with ML-based detection",
                      {{"monotonic_counter.nuvex.prompt_injection_scanner_enabled", 1}});
      scanner_.emplace(std::move(*ml));
      return;
    }
    base::log::warn(
        "ML scanning requested but failed to initialize. Falling back to pattern-only scanning.\n\nError details:\n" +
        ml.error().full_message());
    scanner_.emplace();
  });
  return *scanner_;
}

base::Result<std::vector<SecurityResult>> SecurityManager::analyze_tool_requests(
    std::span<const conversation::ToolRequest> requests, std::span<const conversation::Message> messages) const {
  if (!is_prompt_scanning_enabled()) {
    base::log::debug("Security scanning disabled", {{"monotonic_counter.nuvex.prompt_injection_scanner_disabled", 1}});
    return std::vector<SecurityResult>{};
  }
  const PromptInjectionScanner& scan = scanner();
  base::log::debug(
      fmt::format("Starting security analysis - {} tool requests, {} messages", requests.size(), messages.size()));

  // Read once for the batch: reading a setting loads the settings files.
  const float threshold = read_threshold();
  const std::string threshold_text = fmt::format("{}", threshold);
  std::vector<SecurityResult> results;
  for (const auto& request : requests) {
    if (!request.tool_call) continue;
    const mcp::CallToolRequestParams& call = *request.tool_call;
    const ScanResult verdict = NUVEX_TRY(scan.analyze_tool_call_with_context(call, messages, threshold));

    const std::string explanation = one_line(verdict.explanation);
    const std::string confidence = fmt::format("{}", verdict.confidence);
    if (verdict.is_malicious) {
      const bool above = verdict.confidence > threshold;
      std::string finding_id = new_finding_id();
      const std::string json = call_json(call);
      base::log::warn(
          above ? "prompt injection scan: finding above threshold" : "prompt injection scan: finding below threshold",
          {{"monotonic_counter.nuvex.prompt_injection_finding", 1},
           {"security.event_type", "prompt_injection_scan"},
           {"security.action", above ? "BLOCK" : "LOG"},
           {"security.confidence", confidence},
           {"security.threshold", threshold_text},
           {"security.above_threshold", flag(above)},
           {"security.threat_type", "command_injection"},
           {"security.finding_id", finding_id},
           {"security.explanation", explanation},
           {"tool.name", call.name},
           {"tool.request_id", request.id},
           {"tool.call_json", json}});
      if (above)
        results.push_back({.explanation = verdict.explanation,
                           .finding_id = std::move(finding_id),
                           .tool_request_id = request.id,
                           .confidence = verdict.confidence,
                           .is_malicious = true,
                           .ask_user = true});
    } else if (verdict.scanned) {
      const std::string json = call_json(call);
      base::log::info("prompt injection scan: tool call passed",
                      {{"monotonic_counter.nuvex.prompt_injection_tool_call_passed", 1},
                       {"security.event_type", "prompt_injection_scan"},
                       {"security.action", "ALLOW"},
                       {"security.confidence", confidence},
                       {"security.threshold", threshold_text},
                       {"security.above_threshold", "false"},
                       {"security.threat_type", "command_injection"},
                       {"tool.name", call.name},
                       {"tool.request_id", request.id},
                       {"tool.call_json", json}});
    }
  }

  const std::string found = std::to_string(results.size());
  base::log::info(
      "Prompt injection detection: Security analysis complete",
      {{"monotonic_counter.nuvex.prompt_injection_analysis_performed", 1}, {"security_issues_found", found}});
  return results;
}

base::Result<std::vector<tool_inspection::InspectionResult>> SecurityInspector::inspect(
    std::string_view /*session_id*/, std::span<const conversation::ToolRequest> requests,
    std::span<const conversation::Message> messages, conversation::NuvexMode /*mode*/) {
  auto findings = NUVEX_TRY(manager_.analyze_tool_requests(requests, messages));
  std::vector<tool_inspection::InspectionResult> out;
  out.reserve(findings.size());
  for (const auto& finding : findings) out.push_back(convert_security_result(finding, finding.tool_request_id));
  return out;
}

tool_inspection::InspectionResult SecurityInspector::convert_security_result(const SecurityResult& result,
                                                                             std::string tool_request_id) {
  tool_inspection::InspectionAction action = tool_inspection::Allow{};
  if (result.is_malicious && result.ask_user)
    action = tool_inspection::Alert{
        .message = fmt::format("🔒 Security Alert\n\n{}\n\nFinding ID: {}", result.explanation, result.finding_id)};
  return {.tool_request_id = std::move(tool_request_id),
          .action = std::move(action),
          .reason = result.explanation,
          .confidence = result.confidence,
          .inspector_name = "security",
          .finding_id = result.finding_id};
}

}  // namespace nuvex::security
