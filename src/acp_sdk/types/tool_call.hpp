#pragma once

// Tool calls as the agent reports them: what runs, where it looks, what it
// produced and how far it got.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp_sdk/types/content.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

// "read", "edit", "delete", "move", "search", "execute", "think", "fetch",
// "switch_mode", "other".
enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };

// "pending", "in_progress", "completed", "failed".
enum class ToolCallStatus { Pending, InProgress, Completed, Failed };

struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const ToolCallLocation&) const = default;
};

// "type": "content"
struct ToolCallContentBlock {
  ContentBlock content;
  std::optional<Json> meta;
  bool operator==(const ToolCallContentBlock&) const = default;
};

// "type": "diff"
struct Diff {
  std::string path;
  std::optional<std::string> old_text;  // "oldText"; absent for a new file
  std::string new_text;                 // "newText"
  std::optional<Json> meta;
  bool operator==(const Diff&) const = default;
};

// "type": "terminal": a terminal the client created for the agent.
struct ToolCallTerminal {
  std::string terminal_id;  // "terminalId"
  std::optional<Json> meta;
  bool operator==(const ToolCallTerminal&) const = default;
};

using ToolCallContent = std::variant<ToolCallContentBlock, Diff, ToolCallTerminal>;

struct ToolCall {
  std::string tool_call_id;  // "toolCallId"
  std::string title;
  std::optional<std::string> name;
  ToolKind kind = ToolKind::Other;
  ToolCallStatus status = ToolCallStatus::Pending;
  std::vector<ToolCallContent> content;     // omitted when empty
  std::vector<ToolCallLocation> locations;  // omitted when empty
  std::optional<Json> raw_input;            // "rawInput", any value
  std::optional<Json> raw_output;           // "rawOutput", any value
  std::optional<Json> meta;
  bool operator==(const ToolCall&) const = default;
};

// Only the fields given change; the rest keep their last value.
struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<std::vector<ToolCallLocation>> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  std::optional<Json> meta;
  bool operator==(const ToolCallUpdate&) const = default;
};

Json to_json(ToolKind v);
Result<ToolKind> from_json(Json& v, Tag<ToolKind>);
Json to_json(ToolCallStatus v);
Result<ToolCallStatus> from_json(Json& v, Tag<ToolCallStatus>);
Json to_json(const ToolCallLocation& v);
Result<ToolCallLocation> from_json(Json& v, Tag<ToolCallLocation>);
Json to_json(const ToolCallContentBlock& v);
Result<ToolCallContentBlock> from_json(Json& v, Tag<ToolCallContentBlock>);
Json to_json(const Diff& v);
Result<Diff> from_json(Json& v, Tag<Diff>);
Json to_json(const ToolCallTerminal& v);
Result<ToolCallTerminal> from_json(Json& v, Tag<ToolCallTerminal>);
Json to_json(const ToolCallContent& v);
Result<ToolCallContent> from_json(Json& v, Tag<ToolCallContent>);
Json to_json(const ToolCall& v);
Result<ToolCall> from_json(Json& v, Tag<ToolCall>);
Json to_json(const ToolCallUpdate& v);
Result<ToolCallUpdate> from_json(Json& v, Tag<ToolCallUpdate>);

}  // namespace nuvex::acp_sdk
