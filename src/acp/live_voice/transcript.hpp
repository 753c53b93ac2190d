#pragma once

// What was said during a live voice interaction, kept twice: as session
// messages (one per stretch of speech by one speaker, shown live and stored
// for the user only) and as raw pieces with their audio offsets, from which
// the context handed to the main agent and the agent-only summary stored at
// the end are built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::acp::live_voice {

struct ContextDelta {
  std::string text;
  std::uint64_t position = 0;  // the piece's audio offset, in ms
  conversation::Role role = conversation::Role::User;
};

enum class ContextForDelegationError { Stale, NoRequest };

class LiveTranscript {
 public:
  // The delta to show the client (the speaker's current message with only
  // the new text), or none for an empty piece, which is not recorded.
  std::optional<conversation::Message> append(conversation::Role role, std::string_view text, std::uint64_t position);
  // "Live conversation context:" and the pieces up to `position`, speaker
  // by speaker. Stale before the last delegation handed over; NoRequest
  // when the user said nothing up to there.
  base::Expected<std::string, ContextForDelegationError> context_for_delegation(std::uint64_t position) const;
  // Drops the pieces up to `position`: the main agent has them.
  void mark_delegated(std::uint64_t position);
  void finish_current();
  // The pieces not yet handed over, as a message for the agent only.
  std::optional<conversation::Message> agent_only_context_message_waiting_to_save() const;

  const std::vector<conversation::Message>& messages() const { return messages_; }
  const std::vector<ContextDelta>& entries() const { return entries_; }
  const std::optional<conversation::Message>& current() const { return current_; }
  std::optional<std::uint64_t> delegated_through() const { return delegated_through_; }

 private:
  friend base::Result<void> save_raw_transcript_entries(const session::SessionManager&, std::string_view,
                                                        LiveTranscript&);
  friend base::Result<void> save_transcript_and_context_waiting_for_main_agent(const session::SessionManager&,
                                                                               std::string_view, LiveTranscript&);

  std::optional<std::uint64_t> delegated_through_;
  std::vector<conversation::Message> messages_;
  std::vector<ContextDelta> entries_;
  std::optional<conversation::Message> current_;
};

// A copy of `message` (same id, role, time and metadata) holding only `text`.
conversation::Message transcript_delta(const conversation::Message& message, std::string_view text);

// Stores the finished messages in order. A message is taken off the list as
// soon as it is stored, so after a failure a later save stores only the rest.
base::Result<void> save_raw_transcript_entries(const session::SessionManager& sessions, std::string_view session_id,
                                               LiveTranscript& transcript);
// Finishes the current message, stores the messages and then the agent-only
// context message; the pieces are kept when that fails.
base::Result<void> save_transcript_and_context_waiting_for_main_agent(const session::SessionManager& sessions,
                                                                      std::string_view session_id,
                                                                      LiveTranscript& transcript);

inline constexpr std::size_t kDelegationUpdateTokenLimit = 500;
inline constexpr std::string_view kDelegationUpdateSuffix = "\n\nThe full result is saved in Nuvex.";

// The text when it has at most 500 o200k tokens; otherwise its longest
// prefix (never cut inside a character) that fits with the suffix, trailing
// white space removed, and the suffix.
std::string bound_delegation_update(std::string_view text);

// The process's o200k token count of `text`, on one counter with its own
// cache, built on first use.
std::size_t live_voice_token_count(std::string_view text);

}  // namespace nuvex::acp::live_voice
