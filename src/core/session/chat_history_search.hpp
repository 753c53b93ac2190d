#pragma once

// Finding earlier messages by their words across every stored session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/session/session.hpp"

namespace nuvex::session {

struct ChatRecallMessage {
  std::string role;
  std::string content;
  TimePoint timestamp{};
  bool operator==(const ChatRecallMessage&) const = default;
};

struct ChatRecallResult {
  std::string session_id;
  std::string session_description;
  std::string session_working_dir;
  // Newest first.
  std::vector<ChatRecallMessage> messages;
  std::uint64_t total_messages_in_session = 0;
  TimePoint last_activity{};
  bool operator==(const ChatRecallResult&) const = default;
};

struct ChatRecallResults {
  // Latest activity first.
  std::vector<ChatRecallResult> results;
  std::uint64_t total_matches = 0;
  bool operator==(const ChatRecallResults&) const = default;
};

}  // namespace nuvex::session
