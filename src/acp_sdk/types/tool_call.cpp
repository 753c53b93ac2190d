#include "acp_sdk/types/tool_call.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kKinds = codec::choices<ToolKind>({{"read", ToolKind::Read},
                                                  {"edit", ToolKind::Edit},
                                                  {"delete", ToolKind::Delete},
                                                  {"move", ToolKind::Move},
                                                  {"search", ToolKind::Search},
                                                  {"execute", ToolKind::Execute},
                                                  {"think", ToolKind::Think},
                                                  {"fetch", ToolKind::Fetch},
                                                  {"switch_mode", ToolKind::SwitchMode},
                                                  {"other", ToolKind::Other}});

constexpr auto kStatuses = codec::choices<ToolCallStatus>({{"pending", ToolCallStatus::Pending},
                                                           {"in_progress", ToolCallStatus::InProgress},
                                                           {"completed", ToolCallStatus::Completed},
                                                           {"failed", ToolCallStatus::Failed}});

constexpr auto kLocation = codec::record<ToolCallLocation>(
    "ToolCallLocation", codec::required("path", &ToolCallLocation::path),
    codec::optional("line", &ToolCallLocation::line), codec::optional("_meta", &ToolCallLocation::meta));

constexpr auto kContentBlock =
    codec::record<ToolCallContentBlock>("Content", codec::required("content", &ToolCallContentBlock::content),
                                        codec::optional("_meta", &ToolCallContentBlock::meta));

constexpr auto kDiff =
    codec::record<Diff>("Diff", codec::required("path", &Diff::path), codec::optional("oldText", &Diff::old_text),
                        codec::required("newText", &Diff::new_text), codec::optional("_meta", &Diff::meta));

constexpr auto kTerminal =
    codec::record<ToolCallTerminal>("Terminal", codec::required("terminalId", &ToolCallTerminal::terminal_id),
                                    codec::optional("_meta", &ToolCallTerminal::meta));

}  // namespace

Json to_json(ToolKind v) { return codec::write_choice(kKinds, v); }
Result<ToolKind> from_json(Json& v, Tag<ToolKind>) { return codec::read_choice(kKinds, v); }
Json to_json(ToolCallStatus v) { return codec::write_choice(kStatuses, v); }
Result<ToolCallStatus> from_json(Json& v, Tag<ToolCallStatus>) { return codec::read_choice(kStatuses, v); }
Json to_json(const ToolCallLocation& v) { return codec::write(kLocation, v); }
Result<ToolCallLocation> from_json(Json& v, Tag<ToolCallLocation>) { return codec::read(kLocation, v); }
Json to_json(const ToolCallContentBlock& v) { return codec::write(kContentBlock, v); }
Result<ToolCallContentBlock> from_json(Json& v, Tag<ToolCallContentBlock>) { return codec::read(kContentBlock, v); }
Json to_json(const Diff& v) { return codec::write(kDiff, v); }
Result<Diff> from_json(Json& v, Tag<Diff>) { return codec::read(kDiff, v); }
Json to_json(const ToolCallTerminal& v) { return codec::write(kTerminal, v); }
Result<ToolCallTerminal> from_json(Json& v, Tag<ToolCallTerminal>) { return codec::read(kTerminal, v); }

namespace {

constexpr auto kContents =
    codec::tagged<ToolCallContent>("type", "ToolCallContent", codec::alternative<ToolCallContentBlock>("content"),
                                   codec::alternative<Diff>("diff"), codec::alternative<ToolCallTerminal>("terminal"));

constexpr auto kToolCall = codec::record<ToolCall>(
    "ToolCall", codec::required("toolCallId", &ToolCall::tool_call_id), codec::required("title", &ToolCall::title),
    codec::optional("name", &ToolCall::name), codec::defaulted("kind", &ToolCall::kind),
    codec::defaulted("status", &ToolCall::status), codec::omitted_when_empty("content", &ToolCall::content),
    codec::omitted_when_empty("locations", &ToolCall::locations), codec::optional("rawInput", &ToolCall::raw_input),
    codec::optional("rawOutput", &ToolCall::raw_output), codec::optional("_meta", &ToolCall::meta));

constexpr auto kToolCallUpdate = codec::record<ToolCallUpdate>(
    "ToolCallUpdate", codec::required("toolCallId", &ToolCallUpdate::tool_call_id),
    codec::optional("kind", &ToolCallUpdate::kind), codec::optional("status", &ToolCallUpdate::status),
    codec::optional("title", &ToolCallUpdate::title), codec::optional("name", &ToolCallUpdate::name),
    codec::optional("content", &ToolCallUpdate::content), codec::optional("locations", &ToolCallUpdate::locations),
    codec::optional("rawInput", &ToolCallUpdate::raw_input), codec::optional("rawOutput", &ToolCallUpdate::raw_output),
    codec::optional("_meta", &ToolCallUpdate::meta));

}  // namespace

Json to_json(const ToolCallContent& v) { return codec::write_union(kContents, v); }
Result<ToolCallContent> from_json(Json& v, Tag<ToolCallContent>) { return codec::read_union(kContents, v); }
Json to_json(const ToolCall& v) { return codec::write(kToolCall, v); }
Result<ToolCall> from_json(Json& v, Tag<ToolCall>) { return codec::read(kToolCall, v); }
Json to_json(const ToolCallUpdate& v) { return codec::write(kToolCallUpdate, v); }
Result<ToolCallUpdate> from_json(Json& v, Tag<ToolCallUpdate>) { return codec::read(kToolCallUpdate, v); }

}  // namespace nuvex::acp_sdk
