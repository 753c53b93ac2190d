#include "acp/live_voice/transcript.hpp"

#include <algorithm>
#include <utility>

#include "base/uuid.hpp"
#include "token_counter/token_counter.hpp"

namespace nuvex::acp::live_voice {

namespace {

using conversation::Message;
using conversation::Role;

constexpr std::string_view kSpace = " \t\n\v\f\r";

bool blank(std::string_view text) { return text.find_first_not_of(kSpace) == std::string_view::npos; }

std::string_view trim_start(std::string_view text) {
  const auto start = text.find_first_not_of(kSpace);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view trim_end(std::string_view text) {
  const auto end = text.find_last_not_of(kSpace);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string context_text(std::span<const ContextDelta> entries) {
  std::string out = "Live conversation context:\n";
  const ContextDelta* previous = nullptr;
  for (const auto& entry : entries) {
    if (previous && previous->role == entry.role) {
      out += entry.text;
    } else {
      if (previous) out += '\n';
      out += entry.role == Role::User ? "User: " : "Voice assistant: ";
      out += trim_start(entry.text);
    }
    previous = &entry;
  }
  return out;
}

void append_text(Message& message, std::string_view text) {
  if (message.content.empty()) {
    message = std::move(message).with_text(text);
    return;
  }
  if (auto* block = message.content.front().as<mcp::TextContent>()) block->text += text;
}

}  // namespace

Message transcript_delta(const Message& message, std::string_view text) {
  Message delta = message;
  delta.content.clear();
  return std::move(delta).with_text(text);
}

std::optional<Message> LiveTranscript::append(Role role, std::string_view text, std::uint64_t position) {
  if (text.empty()) return std::nullopt;
  entries_.push_back({std::string(text), position, role});
  if (current_ && current_->role == role) {
    append_text(*current_, text);
    return transcript_delta(*current_, text);
  }
  finish_current();
  Message message = role == Role::User ? Message::user() : Message::assistant();
  message.id = "msg_live_" + base::uuid_v7();
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  current_ = std::move(message).with_text(text);
  return *current_;
}

void LiveTranscript::finish_current() {
  if (current_) messages_.push_back(*std::exchange(current_, std::nullopt));
}

base::Expected<std::string, ContextForDelegationError> LiveTranscript::context_for_delegation(
    std::uint64_t position) const {
  if (delegated_through_ && position < *delegated_through_) return std::unexpected(ContextForDelegationError::Stale);
  std::vector<ContextDelta> taken;
  for (const auto& entry : entries_)
    if (entry.position <= position) taken.push_back(entry);
  const bool asked =
      std::ranges::any_of(taken, [](const ContextDelta& e) { return e.role == Role::User && !blank(e.text); });
  if (!asked) return std::unexpected(ContextForDelegationError::NoRequest);
  return context_text(taken);
}

void LiveTranscript::mark_delegated(std::uint64_t position) {
  std::erase_if(entries_, [&](const ContextDelta& e) { return e.position <= position; });
  delegated_through_ = position;
}

std::optional<Message> LiveTranscript::agent_only_context_message_waiting_to_save() const {
  if (entries_.empty()) return std::nullopt;
  Message message = Message::user().with_text(context_text(entries_));
  message.id = "msg_live_context_" + base::uuid_v7();
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  return message;
}

base::Result<void> save_raw_transcript_entries(const session::SessionManager& sessions, std::string_view session_id,
                                               LiveTranscript& transcript) {
  auto& messages = transcript.messages_;
  while (!messages.empty()) {
    if (auto stored = sessions.add_message(session_id, messages.front(), {}); !stored) return stored;
    messages.erase(messages.begin());
  }
  return {};
}

base::Result<void> save_transcript_and_context_waiting_for_main_agent(const session::SessionManager& sessions,
                                                                      std::string_view session_id,
                                                                      LiveTranscript& transcript) {
  transcript.finish_current();
  if (auto saved = save_raw_transcript_entries(sessions, session_id, transcript); !saved) return saved;
  auto context = transcript.agent_only_context_message_waiting_to_save();
  if (!context) return {};
  if (auto stored = sessions.add_message(session_id, *context, {}); !stored) return stored;
  transcript.entries_.clear();
  return {};
}

std::size_t live_voice_token_count(std::string_view text) {
  static const auto counter = token_counter::create_token_counter();
  // Without the tokenizer a byte counts as a token, which can only
  // overestimate, so what is cut to fit still fits.
  if (!counter) return text.size();
  return counter->count_tokens(text);
}

std::string bound_delegation_update(std::string_view text) {
  if (live_voice_token_count(text) <= kDelegationUpdateTokenLimit) return std::string(text);
  const std::size_t suffix = live_voice_token_count(kDelegationUpdateSuffix);
  const std::size_t budget = kDelegationUpdateTokenLimit > suffix ? kDelegationUpdateTokenLimit - suffix : 0;
  // The start of every character, and the end of the text as the last one.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  offsets.push_back(text.size());
  std::size_t low = 0;
  std::size_t high = offsets.size() - 1;
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (live_voice_token_count(text.substr(0, offsets[mid])) <= budget) low = mid;
    else high = mid - 1;
  }
  std::string out(trim_end(text.substr(0, offsets[low])));
  out += kDelegationUpdateSuffix;
  return out;
}

}  // namespace nuvex::acp::live_voice
