#pragma once

// The tool inspector that looks for prompt and command injection in pending
// shell commands. Findings above the threshold never deny a call: they ask
// the user to approve it, with the scanner's explanation and a finding id.
//
// Threading: `inspect` may run for several batches at once. The scanner is
// built by the first analysis that runs with scanning switched on (one
// caller builds it, concurrent callers wait) and then shared read-only; the
// switch and the threshold are read again on every call.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/security/scanner.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::security {

// One finding that crossed the threshold.
struct SecurityResult {
  std::string explanation;  // the scanner's, line breaks kept
  std::string finding_id;   // "SEC-" + 32 lowercase hex digits of a random UUID
  std::string tool_request_id;
  float confidence = 0.0F;
  bool is_malicious = true;
  bool ask_user = true;
  bool operator==(const SecurityResult&) const = default;
};

class SecurityManager {
 public:
  // SECURITY_PROMPT_ENABLED_OVERRIDE when it says "true" or "false", else
  // the SECURITY_PROMPT_ENABLED setting (off when unreadable).
  static bool is_prompt_scanning_enabled();
  // The prompt or the command classifier is wanted.
  static bool is_ml_scanning_enabled();

  // The findings above the threshold, in request order; empty while scanning
  // is switched off.
  base::Result<std::vector<SecurityResult>> analyze_tool_requests(
      std::span<const conversation::ToolRequest> requests, std::span<const conversation::Message> messages) const;

 private:
  const PromptInjectionScanner& scanner() const;

  mutable std::once_flag scanner_once_;
  mutable std::optional<PromptInjectionScanner> scanner_;
};

class SecurityInspector : public tool_inspection::ToolInspector {
 public:
  std::string_view name() const override { return "security"; }
  base::Result<std::vector<tool_inspection::InspectionResult>> inspect(
      std::string_view session_id, std::span<const conversation::ToolRequest> requests,
      std::span<const conversation::Message> messages, conversation::NuvexMode mode) override;
  bool is_enabled() const override { return SecurityManager::is_prompt_scanning_enabled(); }

  static tool_inspection::InspectionResult convert_security_result(const SecurityResult& result,
                                                                   std::string tool_request_id);

 private:
  SecurityManager manager_;
};

}  // namespace nuvex::security
