#include "acp_sdk/types/session_update.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kEntryStatuses = codec::choices<PlanEntryStatus>({{"pending", PlanEntryStatus::Pending},
                                                                 {"in_progress", PlanEntryStatus::InProgress},
                                                                 {"completed", PlanEntryStatus::Completed}});

constexpr auto kEntryPriorities = codec::choices<PlanEntryPriority>(
    {{"high", PlanEntryPriority::High}, {"medium", PlanEntryPriority::Medium}, {"low", PlanEntryPriority::Low}});

constexpr auto kContentChunk = codec::record<ContentChunk>(
    "ContentChunk", codec::required("content", &ContentChunk::content),
    codec::optional("messageId", &ContentChunk::message_id), codec::optional("_meta", &ContentChunk::meta));

constexpr auto kPlanEntry = codec::record<PlanEntry>(
    "PlanEntry", codec::required("content", &PlanEntry::content), codec::required("priority", &PlanEntry::priority),
    codec::required("status", &PlanEntry::status), codec::optional("_meta", &PlanEntry::meta));

constexpr auto kPlan =
    codec::record<Plan>("Plan", codec::required("entries", &Plan::entries), codec::optional("_meta", &Plan::meta));

constexpr auto kPlanItems = codec::record<PlanItems>("PlanItems", codec::required("planId", &PlanItems::plan_id),
                                                     codec::required("entries", &PlanItems::entries),
                                                     codec::optional("_meta", &PlanItems::meta));

constexpr auto kPlanFile =
    codec::record<PlanFile>("PlanFile", codec::required("planId", &PlanFile::plan_id),
                            codec::required("uri", &PlanFile::uri), codec::optional("_meta", &PlanFile::meta));

constexpr auto kPlanMarkdown = codec::record<PlanMarkdown>(
    "PlanMarkdown", codec::required("planId", &PlanMarkdown::plan_id),
    codec::required("content", &PlanMarkdown::content), codec::optional("_meta", &PlanMarkdown::meta));

constexpr auto kPlanContents = codec::tagged<PlanUpdateContent>(
    "type", "PlanUpdateContent", codec::alternative<PlanItems>("items"), codec::alternative<PlanFile>("file"),
    codec::alternative<PlanMarkdown>("markdown"));

constexpr auto kPlanUpdate = codec::record<PlanUpdate>("PlanUpdate", codec::required("plan", &PlanUpdate::plan),
                                                       codec::optional("_meta", &PlanUpdate::meta));

constexpr auto kPlanRemoved = codec::record<PlanRemoved>(
    "PlanRemoved", codec::required("planId", &PlanRemoved::plan_id), codec::optional("_meta", &PlanRemoved::meta));

constexpr auto kCommandInput = codec::record<UnstructuredCommandInput>(
    "UnstructuredCommandInput", codec::required("hint", &UnstructuredCommandInput::hint),
    codec::optional("_meta", &UnstructuredCommandInput::meta));

constexpr auto kCommand = codec::record<AvailableCommand>(
    "AvailableCommand", codec::required("name", &AvailableCommand::name),
    codec::required("description", &AvailableCommand::description), codec::optional("input", &AvailableCommand::input),
    codec::optional("_meta", &AvailableCommand::meta));

constexpr auto kCommandsUpdate = codec::record<AvailableCommandsUpdate>(
    "AvailableCommandsUpdate", codec::required("availableCommands", &AvailableCommandsUpdate::available_commands),
    codec::optional("_meta", &AvailableCommandsUpdate::meta));

constexpr auto kModeUpdate = codec::record<CurrentModeUpdate>(
    "CurrentModeUpdate", codec::required("currentModeId", &CurrentModeUpdate::current_mode_id),
    codec::optional("_meta", &CurrentModeUpdate::meta));

constexpr auto kConfigOptionUpdate = codec::record<ConfigOptionUpdate>(
    "ConfigOptionUpdate", codec::required("configOptions", &ConfigOptionUpdate::config_options),
    codec::optional("_meta", &ConfigOptionUpdate::meta));

constexpr auto kSessionInfoUpdate = codec::record<SessionInfoUpdate>(
    "SessionInfoUpdate", codec::optional("title", &SessionInfoUpdate::title),
    codec::optional("updatedAt", &SessionInfoUpdate::updated_at), codec::optional("_meta", &SessionInfoUpdate::meta));

constexpr auto kCost =
    codec::record<Cost>("Cost", codec::required("amount", &Cost::amount), codec::required("currency", &Cost::currency),
                        codec::optional("_meta", &Cost::meta));

constexpr auto kUsageUpdate = codec::record<UsageUpdate>(
    "UsageUpdate", codec::required("used", &UsageUpdate::used), codec::required("size", &UsageUpdate::size),
    codec::optional("cost", &UsageUpdate::cost), codec::optional("_meta", &UsageUpdate::meta));

constexpr auto kNotice = codec::record<Notice>(
    "Notice", codec::required("severity", &Notice::severity), codec::required("title", &Notice::title),
    codec::optional("description", &Notice::description), codec::optional("_meta", &Notice::meta));

constexpr auto kCompactionUpdate = codec::record<CompactionUpdate>(
    "CompactionUpdate", codec::required("compactionId", &CompactionUpdate::compaction_id),
    codec::required("status", &CompactionUpdate::status), codec::optional("summary", &CompactionUpdate::summary),
    codec::optional("error", &CompactionUpdate::error), codec::optional("_meta", &CompactionUpdate::meta));

constexpr auto kCompactionSummaryChunk = codec::record<CompactionSummaryChunk>(
    "CompactionSummaryChunk", codec::required("compactionId", &CompactionSummaryChunk::compaction_id),
    codec::required("content", &CompactionSummaryChunk::content),
    codec::optional("_meta", &CompactionSummaryChunk::meta));

constexpr auto kProtocolError = codec::record<ProtocolError>("Error", codec::required("code", &ProtocolError::code),
                                                             codec::required("message", &ProtocolError::message),
                                                             codec::optional("data", &ProtocolError::data));

constexpr auto kStateUpdate = codec::record<StateUpdate>(
    "StateUpdate", codec::required("state", &StateUpdate::state), codec::optional("usage", &StateUpdate::usage),
    codec::optional("stopReason", &StateUpdate::stop_reason), codec::optional("error", &StateUpdate::error),
    codec::optional("_meta", &StateUpdate::meta));

constexpr auto kSubagentUpdate = codec::record<SubagentUpdate>(
    "SubagentUpdate", codec::required("sessionId", &SubagentUpdate::session_id),
    codec::optional("title", &SubagentUpdate::title), codec::optional("description", &SubagentUpdate::description),
    codec::optional("capabilities", &SubagentUpdate::capabilities), codec::optional("state", &SubagentUpdate::state),
    codec::optional("_meta", &SubagentUpdate::meta));

constexpr auto kSessionMessage = codec::record<SessionMessage>(
    "SessionMessage", codec::required("messageId", &SessionMessage::message_id),
    codec::optional("senderSessionId", &SessionMessage::sender_session_id),
    codec::optional("recipientSessionId", &SessionMessage::recipient_session_id),
    codec::optional("content", &SessionMessage::content), codec::optional("_meta", &SessionMessage::meta));

constexpr auto kSessionMessageChunk = codec::record<SessionMessageChunk>(
    "SessionMessageChunk", codec::required("messageId", &SessionMessageChunk::message_id),
    codec::optional("senderSessionId", &SessionMessageChunk::sender_session_id),
    codec::optional("recipientSessionId", &SessionMessageChunk::recipient_session_id),
    codec::required("content", &SessionMessageChunk::content), codec::optional("_meta", &SessionMessageChunk::meta));

}  // namespace

Json to_json(PlanEntryStatus v) { return codec::write_choice(kEntryStatuses, v); }
Result<PlanEntryStatus> from_json(Json& v, Tag<PlanEntryStatus>) { return codec::read_choice(kEntryStatuses, v); }
Json to_json(PlanEntryPriority v) { return codec::write_choice(kEntryPriorities, v); }
Result<PlanEntryPriority> from_json(Json& v, Tag<PlanEntryPriority>) { return codec::read_choice(kEntryPriorities, v); }

Json to_json(const ContentChunk& v) { return codec::write(kContentChunk, v); }
Result<ContentChunk> from_json(Json& v, Tag<ContentChunk>) { return codec::read(kContentChunk, v); }
Result<UserMessageChunk> from_json(Json& v, Tag<UserMessageChunk>) {
  return UserMessageChunk{NUVEX_TRY(codec::read(kContentChunk, v))};
}
Result<AgentMessageChunk> from_json(Json& v, Tag<AgentMessageChunk>) {
  return AgentMessageChunk{NUVEX_TRY(codec::read(kContentChunk, v))};
}
Result<AgentThoughtChunk> from_json(Json& v, Tag<AgentThoughtChunk>) {
  return AgentThoughtChunk{NUVEX_TRY(codec::read(kContentChunk, v))};
}
Result<ToolCallStart> from_json(Json& v, Tag<ToolCallStart>) {
  return ToolCallStart{NUVEX_TRY(from_json(v, Tag<ToolCall>{}))};
}

Json to_json(const PlanEntry& v) { return codec::write(kPlanEntry, v); }
Result<PlanEntry> from_json(Json& v, Tag<PlanEntry>) { return codec::read(kPlanEntry, v); }
Json to_json(const Plan& v) { return codec::write(kPlan, v); }
Result<Plan> from_json(Json& v, Tag<Plan>) { return codec::read(kPlan, v); }
Json to_json(const PlanItems& v) { return codec::write(kPlanItems, v); }
Result<PlanItems> from_json(Json& v, Tag<PlanItems>) { return codec::read(kPlanItems, v); }
Json to_json(const PlanFile& v) { return codec::write(kPlanFile, v); }
Result<PlanFile> from_json(Json& v, Tag<PlanFile>) { return codec::read(kPlanFile, v); }
Json to_json(const PlanMarkdown& v) { return codec::write(kPlanMarkdown, v); }
Result<PlanMarkdown> from_json(Json& v, Tag<PlanMarkdown>) { return codec::read(kPlanMarkdown, v); }
Json to_json(const PlanUpdateContent& v) { return codec::write_union(kPlanContents, v); }
Result<PlanUpdateContent> from_json(Json& v, Tag<PlanUpdateContent>) { return codec::read_union(kPlanContents, v); }
Json to_json(const PlanUpdate& v) { return codec::write(kPlanUpdate, v); }
Result<PlanUpdate> from_json(Json& v, Tag<PlanUpdate>) { return codec::read(kPlanUpdate, v); }
Json to_json(const PlanRemoved& v) { return codec::write(kPlanRemoved, v); }
Result<PlanRemoved> from_json(Json& v, Tag<PlanRemoved>) { return codec::read(kPlanRemoved, v); }
Json to_json(const UnstructuredCommandInput& v) { return codec::write(kCommandInput, v); }
Result<UnstructuredCommandInput> from_json(Json& v, Tag<UnstructuredCommandInput>) {
  return codec::read(kCommandInput, v);
}
Json to_json(const AvailableCommand& v) { return codec::write(kCommand, v); }
Result<AvailableCommand> from_json(Json& v, Tag<AvailableCommand>) { return codec::read(kCommand, v); }
Json to_json(const AvailableCommandsUpdate& v) { return codec::write(kCommandsUpdate, v); }
Result<AvailableCommandsUpdate> from_json(Json& v, Tag<AvailableCommandsUpdate>) {
  return codec::read(kCommandsUpdate, v);
}
Json to_json(const CurrentModeUpdate& v) { return codec::write(kModeUpdate, v); }
Result<CurrentModeUpdate> from_json(Json& v, Tag<CurrentModeUpdate>) { return codec::read(kModeUpdate, v); }
Json to_json(const ConfigOptionUpdate& v) { return codec::write(kConfigOptionUpdate, v); }
Result<ConfigOptionUpdate> from_json(Json& v, Tag<ConfigOptionUpdate>) { return codec::read(kConfigOptionUpdate, v); }
Json to_json(const SessionInfoUpdate& v) { return codec::write(kSessionInfoUpdate, v); }
Result<SessionInfoUpdate> from_json(Json& v, Tag<SessionInfoUpdate>) { return codec::read(kSessionInfoUpdate, v); }
Json to_json(const Cost& v) { return codec::write(kCost, v); }
Result<Cost> from_json(Json& v, Tag<Cost>) { return codec::read(kCost, v); }
Json to_json(const UsageUpdate& v) { return codec::write(kUsageUpdate, v); }
Result<UsageUpdate> from_json(Json& v, Tag<UsageUpdate>) { return codec::read(kUsageUpdate, v); }
Json to_json(const Notice& v) { return codec::write(kNotice, v); }
Result<Notice> from_json(Json& v, Tag<Notice>) { return codec::read(kNotice, v); }
Json to_json(const CompactionUpdate& v) { return codec::write(kCompactionUpdate, v); }
Result<CompactionUpdate> from_json(Json& v, Tag<CompactionUpdate>) { return codec::read(kCompactionUpdate, v); }
Json to_json(const CompactionSummaryChunk& v) { return codec::write(kCompactionSummaryChunk, v); }
Result<CompactionSummaryChunk> from_json(Json& v, Tag<CompactionSummaryChunk>) {
  return codec::read(kCompactionSummaryChunk, v);
}
Json to_json(const ProtocolError& v) { return codec::write(kProtocolError, v); }
Result<ProtocolError> from_json(Json& v, Tag<ProtocolError>) { return codec::read(kProtocolError, v); }
Json to_json(const StateUpdate& v) { return codec::write(kStateUpdate, v); }
Result<StateUpdate> from_json(Json& v, Tag<StateUpdate>) { return codec::read(kStateUpdate, v); }
Json to_json(const SubagentUpdate& v) { return codec::write(kSubagentUpdate, v); }
Result<SubagentUpdate> from_json(Json& v, Tag<SubagentUpdate>) { return codec::read(kSubagentUpdate, v); }
Json to_json(const SessionMessage& v) { return codec::write(kSessionMessage, v); }
Result<SessionMessage> from_json(Json& v, Tag<SessionMessage>) { return codec::read(kSessionMessage, v); }
Json to_json(const SessionMessageChunk& v) { return codec::write(kSessionMessageChunk, v); }
Result<SessionMessageChunk> from_json(Json& v, Tag<SessionMessageChunk>) {
  return codec::read(kSessionMessageChunk, v);
}

namespace {

constexpr auto kUpdates = codec::tagged<SessionUpdate>(
    "sessionUpdate", "SessionUpdate", codec::alternative<UserMessageChunk>("user_message_chunk"),
    codec::alternative<AgentMessageChunk>("agent_message_chunk"),
    codec::alternative<AgentThoughtChunk>("agent_thought_chunk"), codec::alternative<ToolCallStart>("tool_call"),
    codec::alternative<ToolCallUpdate>("tool_call_update"), codec::alternative<Plan>("plan"),
    codec::alternative<PlanUpdate>("plan_update"), codec::alternative<PlanRemoved>("plan_removed"),
    codec::alternative<AvailableCommandsUpdate>("available_commands_update"),
    codec::alternative<CurrentModeUpdate>("current_mode_update"),
    codec::alternative<ConfigOptionUpdate>("config_option_update"),
    codec::alternative<SessionInfoUpdate>("session_info_update"), codec::alternative<UsageUpdate>("usage_update"),
    codec::alternative<Notice>("notice"), codec::alternative<CompactionUpdate>("compaction_update"),
    codec::alternative<CompactionSummaryChunk>("compaction_summary_chunk"),
    codec::alternative<SubagentUpdate>("subagent_update"), codec::alternative<SessionMessage>("session_message"),
    codec::alternative<SessionMessageChunk>("session_message_chunk"));

constexpr auto kNotification = codec::record<SessionNotification>(
    "SessionNotification", codec::required("sessionId", &SessionNotification::session_id),
    codec::required("update", &SessionNotification::update), codec::optional("_meta", &SessionNotification::meta));

}  // namespace

Json to_json(const SessionUpdate& v) { return codec::write_union(kUpdates, v); }
Result<SessionUpdate> from_json(Json& v, Tag<SessionUpdate>) { return codec::read_union(kUpdates, v); }
Json to_json(const SessionNotification& v) { return codec::write(kNotification, v); }
Result<SessionNotification> from_json(Json& v, Tag<SessionNotification>) { return codec::read(kNotification, v); }

}  // namespace nuvex::acp_sdk
