#pragma once

// Compaction: the model's view of a conversation replaced by a summary of
// it, while the user keeps every earlier message. The turn entry asks
// whether it is due; a context-length error and the user's request run it
// directly.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "context_management/summarize.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::context_management {

inline constexpr std::string_view kAutoCompactThresholdKey = "NUVEX_AUTO_COMPACT_THRESHOLD";
inline constexpr double kDefaultAutoCompactThreshold = 0.8;

// NUVEX_AUTO_COMPACT_THRESHOLD, else the default.
double configured_auto_compact_threshold();

// What the threshold test needs of the session record; the turn entry fills
// it from the stored session.
struct SessionTokenState {
  std::optional<provider_types::ModelConfig> model_config;
  // The provider-reported total of the last model call, when recorded.
  std::optional<std::int32_t> total_tokens;
};

struct CompactionResult {
  // The summary request's usage, estimated where the provider gave no counts.
  conversation::ProviderUsage usage;
  conversation::Conversation conversation;
  // The estimated context the new conversation occupies.
  std::int32_t retained_tokens = 0;
};

// True when the session's context takes more than the threshold's share of
// the model's context limit. `threshold` replaces the configured one; a
// threshold outside (0, 1) switches automatic compaction off.
base::Result<bool> check_if_compaction_needed(const provider_types::Provider& provider,
                                              const SessionTokenState& session,
                                              std::span<const conversation::Message> messages,
                                              std::optional<double> threshold = std::nullopt,
                                              const base::CancellationToken& token = {});

// "compaction.md" and "compaction_summary.md", each the user's copy when
// there is one.
base::Result<context_management::summarize::Templates> compaction_templates();

// Summarises what the agent sees of `conversation` and returns the new
// conversation: every earlier message hidden from the agent, then the
// summary with a note on how to continue (one user message, so that a
// request can open with it), then (unless `manual`) the latest
// plain user text and the turn context that followed it. Nothing is stored.
base::Result<CompactionResult> compact_messages(std::shared_ptr<const provider_types::Provider> provider,
                                                const provider_types::ModelConfig& model_config,
                                                std::string_view session_id,
                                                const conversation::Conversation& conversation, bool manual,
                                                const base::CancellationToken& token = {});

}  // namespace nuvex::context_management
