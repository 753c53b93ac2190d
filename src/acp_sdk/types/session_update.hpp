#pragma once

// "session/update": everything the agent streams to the client about a
// session, one kind per notification, tagged by "sessionUpdate".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp_sdk/types/capabilities.hpp"
#include "acp_sdk/types/content.hpp"
#include "acp_sdk/types/prompt.hpp"
#include "acp_sdk/types/session_config.hpp"
#include "acp_sdk/types/tool_call.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

// "user_message_chunk", "agent_message_chunk", "agent_thought_chunk".
struct ContentChunk {
  ContentBlock content;
  std::optional<std::string> message_id;  // "messageId"
  std::optional<Json> meta;               // "_meta"
  bool operator==(const ContentChunk&) const = default;
};
struct UserMessageChunk : ContentChunk {};
struct AgentMessageChunk : ContentChunk {};
struct AgentThoughtChunk : ContentChunk {};

// "pending", "in_progress", "completed".
enum class PlanEntryStatus { Pending, InProgress, Completed };
// "high", "medium", "low".
enum class PlanEntryPriority { High, Medium, Low };

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  std::optional<Json> meta;
  bool operator==(const PlanEntry&) const = default;
};

// "plan": the whole plan, replacing the last one.
struct Plan {
  std::vector<PlanEntry> entries;
  std::optional<Json> meta;
  bool operator==(const Plan&) const = default;
};

// The content of "plan_update", tagged by "type".
struct PlanItems {  // "items"
  std::string plan_id;  // "planId"
  std::vector<PlanEntry> entries;
  std::optional<Json> meta;
  bool operator==(const PlanItems&) const = default;
};
struct PlanFile {  // "file"
  std::string plan_id;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const PlanFile&) const = default;
};
struct PlanMarkdown {  // "markdown"
  std::string plan_id;
  std::string content;
  std::optional<Json> meta;
  bool operator==(const PlanMarkdown&) const = default;
};
using PlanUpdateContent = std::variant<PlanItems, PlanFile, PlanMarkdown>;

struct PlanUpdate {
  PlanUpdateContent plan;
  std::optional<Json> meta;
  bool operator==(const PlanUpdate&) const = default;
};

struct PlanRemoved {
  std::string plan_id;
  std::optional<Json> meta;
  bool operator==(const PlanRemoved&) const = default;
};

// A command that takes free text after its name.
struct UnstructuredCommandInput {
  std::string hint;
  std::optional<Json> meta;
  bool operator==(const UnstructuredCommandInput&) const = default;
};

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<UnstructuredCommandInput> input;
  std::optional<Json> meta;
  bool operator==(const AvailableCommand&) const = default;
};

struct AvailableCommandsUpdate {
  std::vector<AvailableCommand> available_commands;  // "availableCommands"
  std::optional<Json> meta;
  bool operator==(const AvailableCommandsUpdate&) const = default;
};

struct CurrentModeUpdate {
  std::string current_mode_id;  // "currentModeId"
  std::optional<Json> meta;
  bool operator==(const CurrentModeUpdate&) const = default;
};

struct ConfigOptionUpdate {
  std::vector<SessionConfigOption> config_options;  // "configOptions"
  std::optional<Json> meta;
  bool operator==(const ConfigOptionUpdate&) const = default;
};

// Given fields change; an explicit null clears, which is why these are
// written as null rather than left out.
struct SessionInfoUpdate {
  std::optional<std::string> title;
  std::optional<std::string> updated_at;  // "updatedAt"
  std::optional<Json> meta;
  bool operator==(const SessionInfoUpdate&) const = default;
};

struct Cost {
  double amount = 0;
  std::string currency;  // ISO 4217
  std::optional<Json> meta;
  bool operator==(const Cost&) const = default;
};

// Context window use: `used` of `size` tokens.
struct UsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<Cost> cost;
  std::optional<Json> meta;
  bool operator==(const UsageUpdate&) const = default;
};

struct Notice {
  std::string severity;  // "info", "warning", "error" or another text
  std::string title;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const Notice&) const = default;
};

struct CompactionUpdate {
  std::string compaction_id;  // "compactionId"
  std::string status;         // "in_progress", "completed", "failed", "cancelled" or another text
  std::optional<std::vector<ContentBlock>> summary;
  std::optional<std::string> error;
  std::optional<Json> meta;
  bool operator==(const CompactionUpdate&) const = default;
};

struct CompactionSummaryChunk {
  std::string compaction_id;
  ContentBlock content;
  std::optional<Json> meta;
  bool operator==(const CompactionSummaryChunk&) const = default;
};

// An error object as the protocol carries it (code, message, any data).
struct ProtocolError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
  bool operator==(const ProtocolError&) const = default;
};

// The state of a subagent session: "running", "idle" (with why it stopped),
// "requires_action", "unknown" or another text.
struct StateUpdate {
  std::string state;
  std::optional<Usage> usage;               // idle only
  std::optional<std::string> stop_reason;   // idle only: "end_turn", ..., "error"
  std::optional<ProtocolError> error;       // idle with "error" only
  std::optional<Json> meta;
  bool operator==(const StateUpdate&) const = default;
};

struct SubagentUpdate {
  std::string session_id;  // "sessionId"
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<SubagentSessionCapabilities> capabilities;
  std::optional<StateUpdate> state;
  std::optional<Json> meta;
  bool operator==(const SubagentUpdate&) const = default;
};

struct SessionMessage {
  std::string message_id;  // "messageId"
  std::optional<std::string> sender_session_id;     // "senderSessionId"
  std::optional<std::string> recipient_session_id;  // "recipientSessionId"
  std::optional<std::vector<ContentBlock>> content;
  std::optional<Json> meta;
  bool operator==(const SessionMessage&) const = default;
};

struct SessionMessageChunk {
  std::string message_id;
  std::optional<std::string> sender_session_id;
  std::optional<std::string> recipient_session_id;
  ContentBlock content;
  std::optional<Json> meta;
  bool operator==(const SessionMessageChunk&) const = default;
};

struct ToolCallStart : ToolCall {};  // "tool_call"

using SessionUpdate =
    std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCallStart, ToolCallUpdate, Plan,
                 PlanUpdate, PlanRemoved, AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate,
                 SessionInfoUpdate, UsageUpdate, Notice, CompactionUpdate, CompactionSummaryChunk, SubagentUpdate,
                 SessionMessage, SessionMessageChunk>;

struct SessionNotification {
  std::string session_id;  // "sessionId"
  SessionUpdate update;
  std::optional<Json> meta;
  bool operator==(const SessionNotification&) const = default;
};

Json to_json(const SessionUpdate& v);
Result<SessionUpdate> from_json(Json& v, Tag<SessionUpdate>);
Json to_json(const SessionNotification& v);
Result<SessionNotification> from_json(Json& v, Tag<SessionNotification>);

}  // namespace nuvex::acp_sdk
