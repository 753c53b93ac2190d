#pragma once

// Rates one pending shell command for prompt or command injection: the
// threat patterns over the command text, an optional command classifier over
// the same text, and an optional prompt classifier over the latest user
// messages, which raises or lowers the command's score.
//
// Threading: a scanner is immutable once built and shared by reference
// between concurrent inspections. One analysis blocks its caller; the
// command classification and the conversation's classifications (at most
// three in flight) run on the task pool meanwhile and are joined before the
// analysis returns.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/security/classification_client.hpp"
#include "core/security/patterns.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::security {

enum class ClassifierKind { Command, Prompt };

// The result of one analysis of one text (the command or the conversation).
struct DetailedScanResult {
  std::vector<PatternMatch> pattern_matches;  // highest risk first
  std::optional<float> ml_confidence;         // absent when no classifier ran or it failed
  float confidence = 0.0F;
  float pattern_confidence = 0.0F;
  bool used_pattern_detection = false;  // true for the command text
  bool operator==(const DetailedScanResult&) const = default;
};

// The verdict on one tool call.
struct ScanResult {
  std::string explanation;
  bool is_malicious = false;  // confidence >= threshold
  float confidence = 0.0F;
  bool scanned = false;  // false only for tools other than the shell tool
  bool operator==(const ScanResult&) const = default;
};

inline constexpr float kDefaultThreshold = 0.8F;

// An `_OVERRIDE` variable of the process environment: exactly "true" or
// "false" gives a value, anything else (unset included) none.
std::optional<bool> get_override(const char* name);

// Whether the classifier of that kind is wanted: SECURITY_PROMPT_CLASSIFIER_ENABLED
// for the prompt; for the command SECURITY_COMMAND_CLASSIFIER_ENABLED_OVERRIDE,
// else SECURITY_COMMAND_CLASSIFIER_ENABLED. Unreadable settings count as false.
bool classifier_wanted(ClassifierKind kind);

// SECURITY_PROMPT_THRESHOLD narrowed to a 32-bit float; 0.8 when it is
// missing or unreadable.
float read_threshold();

class PromptInjectionScanner {
 public:
  // The pattern-only form.
  PromptInjectionScanner();
  PromptInjectionScanner(std::optional<ClassificationClient> command_classifier,
                         std::optional<ClassificationClient> prompt_classifier);

  // The form with every classifier that its settings allow building; fails
  // when none can be.
  static base::Result<PromptInjectionScanner> with_ml_detection();
  static base::Result<ClassificationClient> create_classifier(ClassifierKind kind);

  // Only the shell tool (bare or prefixed by its extension) is analysed;
  // other tools get an unscanned, harmless verdict at once. `threshold`
  // absent: SECURITY_PROMPT_THRESHOLD is read (a batch reads it once and
  // passes it in).
  base::Result<ScanResult> analyze_tool_call_with_context(const mcp::CallToolRequestParams& call,
                                                          std::span<const conversation::Message> messages,
                                                          std::optional<float> threshold = std::nullopt) const;
  DetailedScanResult analyze_text(std::string_view text) const;
  DetailedScanResult scan_conversation(std::span<const conversation::Message> messages) const;

  // Texts of the latest `limit` user messages (turn context and tool
  // responses excluded), newest first, empty texts dropped.
  static std::vector<std::string> extract_user_messages(std::span<const conversation::Message> messages,
                                                        std::size_t limit);
  // Never fails: a failed classification is logged as a warning and absent.
  static std::optional<float> scan_with_classifier(const ClassificationClient& classifier, std::string_view text,
                                                   ClassifierKind kind);
  static std::string extract_tool_content(const mcp::CallToolRequestParams& call);
  static std::string build_explanation(const DetailedScanResult& result, std::string_view content, float threshold);

  const std::optional<ClassificationClient>& command_classifier() const { return command_classifier_; }
  const std::optional<ClassificationClient>& prompt_classifier() const { return prompt_classifier_; }

 private:
  std::optional<ClassificationClient> command_classifier_;
  std::optional<ClassificationClient> prompt_classifier_;
  PatternMatcher pattern_matcher_;
};

}  // namespace nuvex::security
