#pragma once

// Creating, loading, forking, resuming, listing, closing and deleting
// sessions, and switching their mode or configuration options.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp_sdk/types/content.hpp"
#include "acp_sdk/types/empty.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "acp_sdk/types/session_config.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

// Instructions the client adds to, or puts in place of, the agent's own.
struct SystemPrompt {
  std::string mode;  // "append", "override" or another text
  std::vector<ContentBlock> content;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const SystemPrompt&) const = default;
};

struct NewSessionRequest {
  std::string cwd;
  std::vector<std::string> additional_directories;  // "additionalDirectories", omitted when empty
  std::vector<McpServer> mcp_servers;               // "mcpServers"
  std::optional<SystemPrompt> system_prompt;        // "systemPrompt"
  std::optional<Json> meta;
  bool operator==(const NewSessionRequest&) const = default;
};

struct NewSessionResponse {
  std::string session_id;  // "sessionId"
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;  // "configOptions"
  std::optional<Json> meta;
  bool operator==(const NewSessionResponse&) const = default;
};

struct LoadSessionRequest {
  std::vector<McpServer> mcp_servers;
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::string session_id;
  std::optional<SystemPrompt> system_prompt;
  std::optional<Json> meta;
  bool operator==(const LoadSessionRequest&) const = default;
};

struct LoadSessionResponse {
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  std::optional<Json> meta;
  bool operator==(const LoadSessionResponse&) const = default;
};

// mcpServers is optional here and omitted when empty.
struct ForkSessionRequest {
  std::string session_id;
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::vector<McpServer> mcp_servers;
  std::optional<SystemPrompt> system_prompt;
  std::optional<Json> meta;
  bool operator==(const ForkSessionRequest&) const = default;
};

struct ForkSessionResponse {
  std::string session_id;
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  std::optional<Json> meta;
  bool operator==(const ForkSessionResponse&) const = default;
};

struct ResumeSessionRequest {
  std::string session_id;
  std::string cwd;
  std::vector<std::string> additional_directories;
  std::vector<McpServer> mcp_servers;
  std::optional<SystemPrompt> system_prompt;
  std::optional<Json> meta;
  bool operator==(const ResumeSessionRequest&) const = default;
};

struct ResumeSessionResponse {
  std::optional<SessionModeState> modes;
  std::optional<std::vector<SessionConfigOption>> config_options;
  std::optional<Json> meta;
  bool operator==(const ResumeSessionResponse&) const = default;
};

struct ListSessionsRequest {
  std::optional<std::string> cwd;
  std::optional<std::string> cursor;
  std::optional<Json> meta;
  bool operator==(const ListSessionsRequest&) const = default;
};

struct SessionInfo {
  std::string session_id;
  std::string cwd;
  std::vector<std::string> additional_directories;  // omitted when empty
  std::optional<std::string> title;
  std::optional<std::string> updated_at;  // "updatedAt", RFC 3339
  std::optional<Json> meta;
  bool operator==(const SessionInfo&) const = default;
};

struct ListSessionsResponse {
  std::vector<SessionInfo> sessions;
  std::optional<std::string> next_cursor;  // "nextCursor"
  std::optional<Json> meta;
  bool operator==(const ListSessionsResponse&) const = default;
};

struct CloseSessionRequest {
  std::string session_id;
  std::optional<Json> meta;
  bool operator==(const CloseSessionRequest&) const = default;
};

struct DeleteSessionRequest {
  std::string session_id;
  std::optional<Json> meta;
  bool operator==(const DeleteSessionRequest&) const = default;
};

using CloseSessionResponse = Empty;
using DeleteSessionResponse = Empty;

struct SetSessionModeRequest {
  std::string session_id;
  std::string mode_id;  // "modeId"
  std::optional<Json> meta;
  bool operator==(const SetSessionModeRequest&) const = default;
};

using SetSessionModeResponse = Empty;

// A text value is a select option's value; a bool is written with
// "type": "boolean".
struct SetSessionConfigOptionRequest {
  std::string session_id;
  std::string config_id;  // "configId"
  std::variant<std::string, bool> value;
  std::optional<Json> meta;
  bool operator==(const SetSessionConfigOptionRequest&) const = default;
};

struct SetSessionConfigOptionResponse {
  std::vector<SessionConfigOption> config_options;
  std::optional<Json> meta;
  bool operator==(const SetSessionConfigOptionResponse&) const = default;
};

Json to_json(const SystemPrompt& v);
Result<SystemPrompt> from_json(Json& v, Tag<SystemPrompt>);
Json to_json(const NewSessionRequest& v);
Result<NewSessionRequest> from_json(Json& v, Tag<NewSessionRequest>);
Json to_json(const NewSessionResponse& v);
Result<NewSessionResponse> from_json(Json& v, Tag<NewSessionResponse>);
Json to_json(const LoadSessionRequest& v);
Result<LoadSessionRequest> from_json(Json& v, Tag<LoadSessionRequest>);
Json to_json(const LoadSessionResponse& v);
Result<LoadSessionResponse> from_json(Json& v, Tag<LoadSessionResponse>);
Json to_json(const ForkSessionRequest& v);
Result<ForkSessionRequest> from_json(Json& v, Tag<ForkSessionRequest>);
Json to_json(const ListSessionsRequest& v);
Result<ListSessionsRequest> from_json(Json& v, Tag<ListSessionsRequest>);
Json to_json(const SessionInfo& v);
Result<SessionInfo> from_json(Json& v, Tag<SessionInfo>);
Json to_json(const ListSessionsResponse& v);
Result<ListSessionsResponse> from_json(Json& v, Tag<ListSessionsResponse>);
Json to_json(const ForkSessionResponse& v);
Result<ForkSessionResponse> from_json(Json& v, Tag<ForkSessionResponse>);
Json to_json(const ResumeSessionRequest& v);
Result<ResumeSessionRequest> from_json(Json& v, Tag<ResumeSessionRequest>);
Json to_json(const ResumeSessionResponse& v);
Result<ResumeSessionResponse> from_json(Json& v, Tag<ResumeSessionResponse>);
Json to_json(const CloseSessionRequest& v);
Result<CloseSessionRequest> from_json(Json& v, Tag<CloseSessionRequest>);
Json to_json(const DeleteSessionRequest& v);
Result<DeleteSessionRequest> from_json(Json& v, Tag<DeleteSessionRequest>);
Json to_json(const SetSessionModeRequest& v);
Result<SetSessionModeRequest> from_json(Json& v, Tag<SetSessionModeRequest>);
Json to_json(const SetSessionConfigOptionRequest& v);
Result<SetSessionConfigOptionRequest> from_json(Json& v, Tag<SetSessionConfigOptionRequest>);
Json to_json(const SetSessionConfigOptionResponse& v);
Result<SetSessionConfigOptionResponse> from_json(Json& v, Tag<SetSessionConfigOptionResponse>);

}  // namespace nuvex::acp_sdk
