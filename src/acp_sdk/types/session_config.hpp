#pragma once

// Session modes and configuration options, as the agent offers them and the
// client changes them.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

using base::Json;
using base::Result;
using base::Tag;

struct SessionMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const SessionMode&) const = default;
};

struct SessionModeState {
  std::string current_mode_id;               // "currentModeId"
  std::vector<SessionMode> available_modes;  // "availableModes"
  std::optional<Json> meta;
  bool operator==(const SessionModeState&) const = default;
};

struct SessionConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const SessionConfigSelectOption&) const = default;
};

struct SessionConfigSelectGroup {
  std::string group;
  std::string name;
  std::vector<SessionConfigSelectOption> options;
  std::optional<Json> meta;
  bool operator==(const SessionConfigSelectGroup&) const = default;
};

// Either a flat list of options or a list of groups; an empty list is flat.
using SessionConfigSelectOptions =
    std::variant<std::vector<SessionConfigSelectOption>, std::vector<SessionConfigSelectGroup>>;

struct SessionConfigSelect {
  std::string current_value;  // "currentValue"
  SessionConfigSelectOptions options;
  bool operator==(const SessionConfigSelect&) const = default;
};

struct SessionConfigBoolean {
  bool current_value = false;  // "currentValue"
  bool operator==(const SessionConfigBoolean&) const = default;
};

// Tagged by "type": "select", "boolean".
using SessionConfigKind = std::variant<SessionConfigSelect, SessionConfigBoolean>;

// One option; the kind's keys sit beside the common ones.
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // "mode", "model", "model_config", "thought_level" or another text.
  std::optional<std::string> category;
  SessionConfigKind kind;
  std::optional<Json> meta;
  bool operator==(const SessionConfigOption&) const = default;
};

Json to_json(const SessionMode& v);
Result<SessionMode> from_json(Json& v, Tag<SessionMode>);
Json to_json(const SessionModeState& v);
Result<SessionModeState> from_json(Json& v, Tag<SessionModeState>);
Json to_json(const SessionConfigSelectOption& v);
Result<SessionConfigSelectOption> from_json(Json& v, Tag<SessionConfigSelectOption>);
Json to_json(const SessionConfigSelectGroup& v);
Result<SessionConfigSelectGroup> from_json(Json& v, Tag<SessionConfigSelectGroup>);
Json to_json(const SessionConfigSelectOptions& v);
Result<SessionConfigSelectOptions> from_json(Json& v, Tag<SessionConfigSelectOptions>);
Json to_json(const SessionConfigSelect& v);
Result<SessionConfigSelect> from_json(Json& v, Tag<SessionConfigSelect>);
Json to_json(const SessionConfigBoolean& v);
Result<SessionConfigBoolean> from_json(Json& v, Tag<SessionConfigBoolean>);
Json to_json(const SessionConfigKind& v);
Result<SessionConfigKind> from_json(Json& v, Tag<SessionConfigKind>);
Json to_json(const SessionConfigOption& v);
Result<SessionConfigOption> from_json(Json& v, Tag<SessionConfigOption>);

}  // namespace nuvex::acp_sdk
