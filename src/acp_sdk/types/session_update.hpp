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
struct PlanItems {      // "items"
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

// Given fields change; absent ones stay as they were.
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
  std::optional<Usage> usage;              // idle only
  std::optional<std::string> stop_reason;  // idle only: "end_turn", ..., "error"
  std::optional<ProtocolError> error;      // idle with "error" only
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
  std::string message_id;                           // "messageId"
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

Json to_json(PlanEntryStatus v);
Result<PlanEntryStatus> from_json(Json& v, Tag<PlanEntryStatus>);
Json to_json(PlanEntryPriority v);
Result<PlanEntryPriority> from_json(Json& v, Tag<PlanEntryPriority>);
Json to_json(const ContentChunk& v);
Result<ContentChunk> from_json(Json& v, Tag<ContentChunk>);
Result<UserMessageChunk> from_json(Json& v, Tag<UserMessageChunk>);
Result<AgentMessageChunk> from_json(Json& v, Tag<AgentMessageChunk>);
Result<AgentThoughtChunk> from_json(Json& v, Tag<AgentThoughtChunk>);
Result<ToolCallStart> from_json(Json& v, Tag<ToolCallStart>);
Json to_json(const PlanEntry& v);
Result<PlanEntry> from_json(Json& v, Tag<PlanEntry>);
Json to_json(const Plan& v);
Result<Plan> from_json(Json& v, Tag<Plan>);
Json to_json(const PlanItems& v);
Result<PlanItems> from_json(Json& v, Tag<PlanItems>);
Json to_json(const PlanFile& v);
Result<PlanFile> from_json(Json& v, Tag<PlanFile>);
Json to_json(const PlanMarkdown& v);
Result<PlanMarkdown> from_json(Json& v, Tag<PlanMarkdown>);
Json to_json(const PlanUpdateContent& v);
Result<PlanUpdateContent> from_json(Json& v, Tag<PlanUpdateContent>);
Json to_json(const PlanUpdate& v);
Result<PlanUpdate> from_json(Json& v, Tag<PlanUpdate>);
Json to_json(const PlanRemoved& v);
Result<PlanRemoved> from_json(Json& v, Tag<PlanRemoved>);
Json to_json(const UnstructuredCommandInput& v);
Result<UnstructuredCommandInput> from_json(Json& v, Tag<UnstructuredCommandInput>);
Json to_json(const AvailableCommand& v);
Result<AvailableCommand> from_json(Json& v, Tag<AvailableCommand>);
Json to_json(const AvailableCommandsUpdate& v);
Result<AvailableCommandsUpdate> from_json(Json& v, Tag<AvailableCommandsUpdate>);
Json to_json(const CurrentModeUpdate& v);
Result<CurrentModeUpdate> from_json(Json& v, Tag<CurrentModeUpdate>);
Json to_json(const ConfigOptionUpdate& v);
Result<ConfigOptionUpdate> from_json(Json& v, Tag<ConfigOptionUpdate>);
Json to_json(const SessionInfoUpdate& v);
Result<SessionInfoUpdate> from_json(Json& v, Tag<SessionInfoUpdate>);
Json to_json(const Cost& v);
Result<Cost> from_json(Json& v, Tag<Cost>);
Json to_json(const UsageUpdate& v);
Result<UsageUpdate> from_json(Json& v, Tag<UsageUpdate>);
Json to_json(const Notice& v);
Result<Notice> from_json(Json& v, Tag<Notice>);
Json to_json(const CompactionUpdate& v);
Result<CompactionUpdate> from_json(Json& v, Tag<CompactionUpdate>);
Json to_json(const CompactionSummaryChunk& v);
Result<CompactionSummaryChunk> from_json(Json& v, Tag<CompactionSummaryChunk>);
Json to_json(const ProtocolError& v);
Result<ProtocolError> from_json(Json& v, Tag<ProtocolError>);
Json to_json(const StateUpdate& v);
Result<StateUpdate> from_json(Json& v, Tag<StateUpdate>);
Json to_json(const SubagentUpdate& v);
Result<SubagentUpdate> from_json(Json& v, Tag<SubagentUpdate>);
Json to_json(const SessionMessage& v);
Result<SessionMessage> from_json(Json& v, Tag<SessionMessage>);
Json to_json(const SessionMessageChunk& v);
Result<SessionMessageChunk> from_json(Json& v, Tag<SessionMessageChunk>);
Json to_json(const SessionUpdate& v);
Result<SessionUpdate> from_json(Json& v, Tag<SessionUpdate>);
Json to_json(const SessionNotification& v);
Result<SessionNotification> from_json(Json& v, Tag<SessionNotification>);

}  // namespace nuvex::acp_sdk
