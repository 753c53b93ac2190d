#pragma once

// What each side declares it supports at "initialize". Empty marker records
// say "supported" by being present; their absence means not supported.

#include <optional>

#include "acp_sdk/types/empty.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

using base::Json;
using base::Result;
using base::Tag;

// ---- client ----

struct FileSystemCapabilities {
  bool read_text_file = false;   // "readTextFile"
  bool write_text_file = false;  // "writeTextFile"
  std::optional<Json> meta;      // "_meta"
  bool operator==(const FileSystemCapabilities&) const = default;
};

struct AuthCapabilities {
  bool terminal = false;
  std::optional<Json> meta;
  bool operator==(const AuthCapabilities&) const = default;
};

struct SessionConfigOptionsCapabilities {
  std::optional<Empty> boolean;
  std::optional<Json> meta;
  bool operator==(const SessionConfigOptionsCapabilities&) const = default;
};

struct ClientSessionCapabilities {
  std::optional<Empty> compaction;
  std::optional<SessionConfigOptionsCapabilities> config_options;  // "configOptions"
  std::optional<Empty> notices;
  std::optional<Json> meta;
  bool operator==(const ClientSessionCapabilities&) const = default;
};

struct ElicitationCapabilities {
  std::optional<Empty> form;
  std::optional<Empty> url;
  std::optional<Json> meta;
  bool operator==(const ElicitationCapabilities&) const = default;
};

struct ClientCapabilities {
  FileSystemCapabilities fs;
  bool terminal = false;
  std::optional<ClientSessionCapabilities> session;
  std::optional<Empty> subagents;
  std::optional<Empty> plan;
  AuthCapabilities auth;
  std::optional<ElicitationCapabilities> elicitation;
  std::optional<Json> meta;
  bool operator==(const ClientCapabilities&) const = default;
};

// ---- agent ----

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;  // "embeddedContext"
  std::optional<Json> meta;
  bool operator==(const PromptCapabilities&) const = default;
};

struct McpCapabilities {
  bool http = false;
  bool sse = false;
  bool acp = false;
  std::optional<Json> meta;
  bool operator==(const McpCapabilities&) const = default;
};

struct SessionSystemPromptModeCapabilities {
  std::optional<Empty> override_;  // "override"
  std::optional<Json> meta;
  bool operator==(const SessionSystemPromptModeCapabilities&) const = default;
};

struct SessionSystemPromptCapabilities {
  std::optional<SessionSystemPromptModeCapabilities> mode;
  std::optional<Json> meta;
  bool operator==(const SessionSystemPromptCapabilities&) const = default;
};

struct SessionCapabilities {
  std::optional<Empty> list;
  std::optional<Empty> delete_;                                  // "delete"
  std::optional<Empty> additional_directories;                   // "additionalDirectories"
  std::optional<SessionSystemPromptCapabilities> system_prompt;  // "systemPrompt"
  std::optional<Empty> fork;
  std::optional<Empty> resume;
  std::optional<Empty> close;
  std::optional<Json> meta;
  bool operator==(const SessionCapabilities&) const = default;
};

// What the client may do with a subagent session.
struct SubagentSessionCapabilities {
  std::optional<Empty> cancel;
  std::optional<Json> meta;
  bool operator==(const SubagentSessionCapabilities&) const = default;
};

struct AgentAuthCapabilities {
  std::optional<Empty> logout;
  std::optional<Json> meta;
  bool operator==(const AgentAuthCapabilities&) const = default;
};

struct AgentCapabilities {
  bool load_session = false;                 // "loadSession"
  PromptCapabilities prompt_capabilities;    // "promptCapabilities"
  McpCapabilities mcp_capabilities;          // "mcpCapabilities"
  SessionCapabilities session_capabilities;  // "sessionCapabilities"
  AgentAuthCapabilities auth;
  std::optional<Empty> providers;
  std::optional<Json> meta;
  bool operator==(const AgentCapabilities&) const = default;
};

Json to_json(const FileSystemCapabilities& v);
Result<FileSystemCapabilities> from_json(Json& v, Tag<FileSystemCapabilities>);
Json to_json(const AuthCapabilities& v);
Result<AuthCapabilities> from_json(Json& v, Tag<AuthCapabilities>);
Json to_json(const SessionConfigOptionsCapabilities& v);
Result<SessionConfigOptionsCapabilities> from_json(Json& v, Tag<SessionConfigOptionsCapabilities>);
Json to_json(const ClientSessionCapabilities& v);
Result<ClientSessionCapabilities> from_json(Json& v, Tag<ClientSessionCapabilities>);
Json to_json(const ElicitationCapabilities& v);
Result<ElicitationCapabilities> from_json(Json& v, Tag<ElicitationCapabilities>);
Json to_json(const ClientCapabilities& v);
Result<ClientCapabilities> from_json(Json& v, Tag<ClientCapabilities>);
Json to_json(const PromptCapabilities& v);
Result<PromptCapabilities> from_json(Json& v, Tag<PromptCapabilities>);
Json to_json(const McpCapabilities& v);
Result<McpCapabilities> from_json(Json& v, Tag<McpCapabilities>);
Json to_json(const SessionSystemPromptModeCapabilities& v);
Result<SessionSystemPromptModeCapabilities> from_json(Json& v, Tag<SessionSystemPromptModeCapabilities>);
Json to_json(const SessionSystemPromptCapabilities& v);
Result<SessionSystemPromptCapabilities> from_json(Json& v, Tag<SessionSystemPromptCapabilities>);
Json to_json(const SessionCapabilities& v);
Result<SessionCapabilities> from_json(Json& v, Tag<SessionCapabilities>);
Json to_json(const SubagentSessionCapabilities& v);
Result<SubagentSessionCapabilities> from_json(Json& v, Tag<SubagentSessionCapabilities>);
Json to_json(const AgentAuthCapabilities& v);
Result<AgentAuthCapabilities> from_json(Json& v, Tag<AgentAuthCapabilities>);
Json to_json(const AgentCapabilities& v);
Result<AgentCapabilities> from_json(Json& v, Tag<AgentCapabilities>);

}  // namespace nuvex::acp_sdk
