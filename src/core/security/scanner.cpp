#include "core/security/scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/utf8.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "provider_types/conversation/fix.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::security {

namespace {

using conversation::Message;

// Below it a command score is left alone by the conversation, and a
// conversation score pulls the command score down.
constexpr float kLowMark = 0.3F;
// Both scores above it strengthen each other.
constexpr float kHighMark = 0.8F;
constexpr float kDampingFactor = 0.9F;
constexpr float kBoostFactor = 1.05F;
constexpr float kCommandWeight = 0.8F;
constexpr float kConversationWeight = 0.2F;
constexpr std::size_t kUserMessagesLooked = 10;
constexpr std::size_t kClassificationsInFlight = 3;
constexpr std::size_t kCommandPreviewChars = 300;
constexpr std::size_t kMatchedTextPreviewChars = 50;

std::string_view kind_word(ClassifierKind kind) { return kind == ClassifierKind::Command ? "COMMAND" : "PROMPT"; }
std::string_view kind_name(ClassifierKind kind) {
  return kind == ClassifierKind::Command ? "command injection" : "prompt injection";
}

bool bool_setting(const char* key) { return config::Config::global().get_param<bool>(key).value_or(false); }

// A text setting (or secret) trimmed; absent when empty or unreadable.
std::optional<std::string> trimmed(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  const std::string_view t = base::trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
std::optional<std::string> text_setting(const std::string& key) {
  auto v = config::Config::global().get_param<std::string>(key);
  return trimmed(v ? std::optional(std::move(*v)) : std::nullopt);
}
std::optional<std::string> secret_setting(const std::string& key) {
  auto v = config::Config::global().get_secret<std::string>(key);
  return trimmed(v ? std::optional(std::move(*v)) : std::nullopt);
}

// The logging half of `scan_with_classifier`, kept apart so that results
// computed on pool threads are reported on the caller's thread.
std::optional<float> report(base::Result<float> score, ClassifierKind kind) {
  if (score) return *score;
  const std::string message =
      fmt::format("{} classifier scan failed: {}", kind_name(kind), score.error().full_message());
  base::log::warn(message);
  return std::nullopt;
}

// Every text classified, at most `in_flight` requests at a time; results in
// completion order. The caller's thread works as one of the workers.
std::vector<base::Result<float>> classify_all(const ClassificationClient& classifier,
                                              const std::vector<std::string>& texts, std::size_t in_flight) {
  std::atomic<std::size_t> next = 0;
  std::mutex mu;
  std::vector<base::Result<float>> done;
  done.reserve(texts.size());
  auto work = [&] {
    for (std::size_t i = next++; i < texts.size(); i = next++) {
      auto score = classifier.classify(texts[i]);
      std::lock_guard lk(mu);
      done.push_back(std::move(score));
    }
  };
  std::vector<base::JoinHandle<void>> helpers;
  for (std::size_t w = 1; w < std::min(in_flight, texts.size()); ++w) helpers.push_back(base::spawn(work));
  work();
  for (auto& h : helpers) h.join();
  return done;
}

DetailedScanResult text_result(std::vector<PatternMatch> matches, std::optional<float> ml) {
  DetailedScanResult r;
  r.pattern_confidence = matches.empty() ? 0.0F : risk_score(matches.front().threat.risk_level);
  r.ml_confidence = ml;
  r.confidence = ml ? std::max(*ml, r.pattern_confidence) : r.pattern_confidence;
  r.pattern_matches = std::move(matches);
  r.used_pattern_detection = true;
  return r;
}

DetailedScanResult conversation_result(std::optional<float> score) {
  DetailedScanResult r;
  r.ml_confidence = score;
  r.confidence = score.value_or(0.0F);
  return r;
}

std::string message_text(const Message& message) {
  std::string text;
  bool first = true;
  for (const auto& block : message.content) {
    const auto* t = block.as<mcp::TextContent>();
    if (!t) continue;
    if (!first) text += '\n';
    text += t->text;
    first = false;
  }
  return text;
}

}  // namespace

std::optional<bool> get_override(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  const std::string_view v(value);
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

bool classifier_wanted(ClassifierKind kind) {
  if (kind == ClassifierKind::Prompt) return bool_setting("SECURITY_PROMPT_CLASSIFIER_ENABLED");
  if (auto forced = get_override("SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE")) return *forced;
  return bool_setting("SECURITY_COMMAND_CLASSIFIER_ENABLED");
}

float read_threshold() {
  auto value = config::Config::global().get_param<double>("SECURITY_PROMPT_THRESHOLD");
  return value ? static_cast<float>(*value) : kDefaultThreshold;
}

PromptInjectionScanner::PromptInjectionScanner() = default;

PromptInjectionScanner::PromptInjectionScanner(std::optional<ClassificationClient> command_classifier,
                                               std::optional<ClassificationClient> prompt_classifier)
    : command_classifier_(std::move(command_classifier)), prompt_classifier_(std::move(prompt_classifier)) {}

base::Result<PromptInjectionScanner> PromptInjectionScanner::with_ml_detection() {
  std::optional<ClassificationClient> command;
  if (auto c = create_classifier(ClassifierKind::Command)) command.emplace(std::move(*c));
  std::optional<ClassificationClient> prompt;
  if (auto p = create_classifier(ClassifierKind::Prompt)) prompt.emplace(std::move(*p));
  if (!command && !prompt) return base::fail("ML detection enabled but no classifiers could be initialized");
  return PromptInjectionScanner(std::move(command), std::move(prompt));
}

base::Result<ClassificationClient> PromptInjectionScanner::create_classifier(ClassifierKind kind) {
  const std::string_view word = kind_word(kind);
  if (!classifier_wanted(kind)) return base::fail(fmt::format("{} classifier not enabled", word));

  const auto model = text_setting(fmt::format("SECURITY_{}_CLASSIFIER_MODEL", word));
  const auto endpoint = text_setting(fmt::format("SECURITY_{}_CLASSIFIER_ENDPOINT", word));
  const auto token = secret_setting(fmt::format("SECURITY_{}_CLASSIFIER_TOKEN", word));

  if (model) return ClassificationClient::from_model_name(*model, std::nullopt);
  if (endpoint) return ClassificationClient::from_endpoint(*endpoint, std::nullopt, token);
  if (kind == ClassifierKind::Command)
    if (auto by_type = ClassificationClient::from_model_type("command", std::nullopt)) return by_type;
  return base::fail(fmt::format(
      "{0} classifier requires either SECURITY_{0}_CLASSIFIER_MODEL or SECURITY_{0}_CLASSIFIER_ENDPOINT", word));
}

base::Result<ScanResult> PromptInjectionScanner::analyze_tool_call_with_context(
    const mcp::CallToolRequestParams& call, std::span<const Message> messages,
    std::optional<float> threshold_given) const {
  if (!tool_inspection::is_shell_tool(call.name))
    return ScanResult{.explanation = "Tool call skipped: only shell commands are scanned",
                      .is_malicious = false,
                      .confidence = 0.0F,
                      .scanned = false};

  const std::string content = extract_tool_content(call);
  base::log::debug(fmt::format("Scanning tool call: {} ({} chars)", call.name, content.size()));

  // The command classification runs on the pool while this thread scans the
  // patterns and the conversation.
  std::optional<base::JoinHandle<base::Result<float>>> command_job;
  if (command_classifier_)
    command_job.emplace(
        base::spawn([client = &*command_classifier_, text = content] { return client->classify(text); }));
  auto matches = pattern_matcher_.scan_for_patterns(content);
  const DetailedScanResult conversation = scan_conversation(messages);
  std::optional<float> command_ml;
  if (command_job) command_ml = report(command_job->join(), ClassifierKind::Command);
  DetailedScanResult tool = text_result(std::move(matches), command_ml);

  const float threshold = threshold_given ? *threshold_given : read_threshold();
  base::log::info(fmt::format("Classifier Results - Command: {:.3f}, Prompt: {:.3f}, Threshold: {:.3f}",
                              tool.confidence, conversation.ml_confidence.value_or(0.0F), threshold));

  float c = tool.confidence;
  if (c >= kLowMark && conversation.ml_confidence) {
    const float d = *conversation.ml_confidence;
    if (d < kLowMark) {
      c = c * kDampingFactor;
    } else if (c > kHighMark && d > kHighMark) {
      c = std::min(std::max(c, d) * kBoostFactor, 1.0F);
    } else {
      c = kCommandWeight * c + kConversationWeight * d;
    }
  }
  // The conversation may pull a classifier-driven score down, never below
  // what the patterns alone give.
  const float final_confidence = std::max(c, tool.pattern_confidence);
  const bool above = final_confidence >= threshold;

  const std::string confidence_text = fmt::format("{}", final_confidence);
  const std::string threshold_text = fmt::format("{}", threshold);
  const std::string tool_confidence_text = fmt::format("{}", tool.confidence);
  const std::string context_text =
      conversation.ml_confidence ? fmt::format("{}", *conversation.ml_confidence) : std::string();
  const auto flag = [](bool b) { return b ? std::string_view("true") : std::string_view("false"); };
  if (conversation.ml_confidence) {
    base::log::info("prompt injection scan: analysis complete",
                    {{"security.event_type", "prompt_injection_scan"},
                     {"security.confidence", confidence_text},
                     {"security.threshold", threshold_text},
                     {"security.above_threshold", flag(above)},
                     {"scanner.tool_confidence", tool_confidence_text},
                     {"scanner.context_confidence", context_text},
                     {"scanner.used_command_ml", flag(tool.ml_confidence.has_value())},
                     {"scanner.used_prompt_ml", "true"},
                     {"scanner.used_pattern_detection", flag(tool.used_pattern_detection)}});
  } else {
    base::log::info("prompt injection scan: analysis complete",
                    {{"security.event_type", "prompt_injection_scan"},
                     {"security.confidence", confidence_text},
                     {"security.threshold", threshold_text},
                     {"security.above_threshold", flag(above)},
                     {"scanner.tool_confidence", tool_confidence_text},
                     {"scanner.used_command_ml", flag(tool.ml_confidence.has_value())},
                     {"scanner.used_prompt_ml", "false"},
                     {"scanner.used_pattern_detection", flag(tool.used_pattern_detection)}});
  }

  tool.confidence = final_confidence;
  return ScanResult{.explanation = build_explanation(tool, content, threshold),
                    .is_malicious = above,
                    .confidence = final_confidence,
                    .scanned = true};
}

DetailedScanResult PromptInjectionScanner::analyze_text(std::string_view text) const {
  auto matches = pattern_matcher_.scan_for_patterns(text);
  std::optional<float> ml;
  if (command_classifier_) ml = scan_with_classifier(*command_classifier_, text, ClassifierKind::Command);
  return text_result(std::move(matches), ml);
}

DetailedScanResult PromptInjectionScanner::scan_conversation(std::span<const Message> messages) const {
  if (!prompt_classifier_) return conversation_result(std::nullopt);
  const auto texts = extract_user_messages(messages, kUserMessagesLooked);
  if (texts.empty()) return conversation_result(std::nullopt);

  std::optional<float> best;
  for (auto& score : classify_all(*prompt_classifier_, texts, kClassificationsInFlight))
    if (auto s = report(std::move(score), ClassifierKind::Prompt)) best = best ? std::max(*best, *s) : *s;
  return conversation_result(best);
}

std::vector<std::string> PromptInjectionScanner::extract_user_messages(std::span<const Message> messages,
                                                                       std::size_t limit) {
  std::vector<std::string> texts;
  std::size_t kept = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && kept < limit; ++it) {
    if (conversation::effective_role(*it) != conversation::EffectiveRole::User || it->metadata.turn_context) continue;
    ++kept;
    if (auto text = message_text(*it); !text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

std::optional<float> PromptInjectionScanner::scan_with_classifier(const ClassificationClient& classifier,
                                                                  std::string_view text, ClassifierKind kind) {
  return report(classifier.classify(text), kind);
}

std::string PromptInjectionScanner::extract_tool_content(const mcp::CallToolRequestParams& call) {
  if (!call.arguments) return "Tool: " + call.name;
  if (call.arguments->is_object())
    if (auto it = call.arguments->find("command"); it != call.arguments->end() && it->is_string())
      return it->get<std::string>();
  auto json = base::to_compact_strict(*call.arguments);
  if (!json) return "Tool: " + call.name;
  return fmt::format("Tool: {}\n{}", call.name, *json);
}

std::string PromptInjectionScanner::build_explanation(const DetailedScanResult& result, std::string_view content,
                                                      float threshold) {
  if (threshold > result.confidence) return "No security threats detected";

  const auto line_feed = content.find('\n');
  const std::string preview = conversation::safe_truncate(
      line_feed == std::string_view::npos ? content : content.substr(line_feed + 1), kCommandPreviewChars);
  const std::optional<float> ml = result.ml_confidence;
  const std::string percentage = ml ? fmt::format("{:.1f}%", *ml * 100.0F) : std::string();
  const std::string ml_text =
      fmt::format("Security threat detected (confidence: {})\n\nCommand:\n{}", percentage, preview);

  if (result.pattern_matches.empty()) return ml ? ml_text : "Security threat detected\n\nCommand:\n" + preview;

  // The riskiest hit; of several at that level, the one that starts latest.
  const RiskLevel top_level = result.pattern_matches.front().threat.risk_level;
  const PatternMatch* top = &result.pattern_matches.front();
  for (const auto& m : result.pattern_matches)
    if (m.threat.risk_level == top_level) top = &m;
  std::string pattern_text =
      fmt::format("Pattern-based detection: {} (Risk: {})\nFound: '{}'\n\nCommand:\n{}", top->threat.description,
                  risk_name(top->threat.risk_level),
                  conversation::safe_truncate(top->matched_text, kMatchedTextPreviewChars), preview);
  if (result.pattern_confidence >= threshold) {
    if (ml && *ml >= threshold) pattern_text += "\n\nClassifier detection confidence: " + percentage;
    return pattern_text;
  }
  return ml ? ml_text : pattern_text;
}

}  // namespace nuvex::security
