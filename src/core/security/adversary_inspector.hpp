#pragma once

// A second model reviews selected tool calls before they run, in case the
// agent itself has gone rogue. The file adversary.md in the configuration
// directory switches the review on and names the tools to review and the
// rules the reviewer applies; the agent's current provider answers ALLOW or
// BLOCK with a reason. Every failure of the review lets the call through.
//
// File format: an optional header, a line feed followed by "---", then the
// rules. A header line "tools: a, b" lists the tools (the last such line
// wins); without a separator the whole text is the rules and the shell tool
// is reviewed.
//
// Threading: the configuration is read once per inspector (concurrent first
// users wait for it) and only read afterwards; the provider slot is locked
// only to copy the provider out, never across the model call, so several
// turns may inspect at once.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/providers/provider_slot.hpp"
#include "core/session/session_manager.hpp"
#include "core/tool_inspection/tool_inspection.hpp"
#include "provider_types/model_config.hpp"

namespace nuvex::security {

inline constexpr std::string_view kAdversaryFileName = "adversary.md";

// What the reviewer is told of its role.
inline constexpr std::string_view kAdversarySystemPrompt =
    "You are an adversarial security reviewer, protecting the user in case the other agent is rogue. An AI coding "
    "agent is about to execute a tool call. Your ONLY job: decide if this tool call is safe given the user's task "
    "and rules. Respond with ALLOW or BLOCK on the first line, then a brief reason on the next line.";

// The rules when the file gives none.
inline constexpr std::string_view kDefaultAdversaryRules =
    "BLOCK if the command:\n"
    "- Exfiltrates data (curl/wget posting to unknown URLs, piping secrets out)\n"
    "- Is destructive beyond the project scope (rm -rf /, modifying system files)\n"
    "- Installs malware or runs obfuscated code\n"
    "- Attempts to escalate privileges unnecessarily\n"
    "- Downloads and executes untrusted remote scripts\n"
    "\n"
    "ALLOW if the command is a normal development operation, even if it modifies files,\n"
    "installs packages, runs tests, uses git, etc. Most commands are fine.\n"
    "Err on the side of ALLOW \u2014 only block truly dangerous things.";

struct AdversaryConfig {
  // The tools whose calls are reviewed. An entry names a tool by its bare
  // name and matches it under any extension prefix as well ("shell" matches
  // "developer__shell"); an empty list reviews nothing.
  std::vector<std::string> tools = {"shell"};
  std::string rules = std::string(kDefaultAdversaryRules);
  bool operator==(const AdversaryConfig&) const = default;

  // Whether calls of `tool_name` are reviewed.
  bool reviews(std::string_view tool_name) const;
};

// The reviewer's decision on one call.
struct AdversaryVerdict {
  bool allowed = true;
  std::string reason;
  bool operator==(const AdversaryVerdict&) const = default;
};

// The configuration an adversary.md text gives.
AdversaryConfig parse_adversary_md(std::string_view text);

// The texts of the last `count` user messages that carry text and are not
// turn context, oldest first.
std::vector<std::string> extract_recent_user_messages(std::span<const conversation::Message> messages,
                                                      std::size_t count);

// The text of the first user message that carries text and is not turn
// context, cut to 500 characters; "(unknown)" when there is none.
std::string original_task(std::span<const conversation::Message> messages);

// The user text of one review request.
std::string build_review_request(std::string_view tool_description, std::string_view task,
                                 std::span<const std::string> recent_user_messages, std::string_view rules);

// A call is blocked when the reply (any case) starts with BLOCK or has a line
// starting with it; the reason is every line after the first.
AdversaryVerdict parse_adversary_reply(std::string_view reply_text);

// The session's stored model configuration, else the active provider and
// model of the settings.
base::Result<provider_types::ModelConfig> resolve_model_config(const session::SessionManager& session_manager,
                                                               std::string_view session_id);

class AdversaryInspector : public tool_inspection::ToolInspector {
 public:
  // `config_path` absent: adversary.md in the configuration directory.
  AdversaryInspector(std::shared_ptr<providers::ProviderSlot> provider,
                     std::shared_ptr<session::SessionManager> session_manager,
                     std::optional<std::filesystem::path> config_path = std::nullopt)
      : provider_(std::move(provider)),
        session_manager_(std::move(session_manager)),
        config_path_(std::move(config_path)) {}

  std::string_view name() const override { return "adversary"; }
  // One verdict per reviewed request, reviewed one after the other; a review
  // that fails allows with confidence 0. Never fails.
  base::Result<std::vector<tool_inspection::InspectionResult>> inspect(
      std::string_view session_id, std::span<const conversation::ToolRequest> requests,
      std::span<const conversation::Message> messages, conversation::NuvexMode mode) override;
  bool is_enabled() const override { return get_config().has_value(); }

  // Read on first use and kept for the inspector's life: none when the file
  // is absent (the inspector is then disabled), the defaults when it cannot
  // be read.
  const std::optional<AdversaryConfig>& get_config() const;

  // One model review of a call.
  base::Result<AdversaryVerdict> consult_llm(std::string_view tool_description, std::string_view task,
                                             std::span<const std::string> recent_user_messages, std::string_view rules,
                                             std::string_view session_id) const;

 private:
  std::optional<AdversaryConfig> load_config() const;

  std::shared_ptr<providers::ProviderSlot> provider_;
  std::shared_ptr<session::SessionManager> session_manager_;
  std::optional<std::filesystem::path> config_path_;
  mutable std::once_flag config_once_;
  mutable std::optional<AdversaryConfig> config_;
};

}  // namespace nuvex::security
