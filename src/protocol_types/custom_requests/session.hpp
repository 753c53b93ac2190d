#pragma once

// The records of the custom methods that act on one session: its
// information, renaming and archiving, export and import, truncating its
// conversation, its working directory, project and system prompt, its
// extensions, steering a running turn and live voice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp_sdk/types/content.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/record.hpp"
#include "protocol_types/custom_requests/config.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

using base::Json;

enum class SessionExportFormat { Json, Markdown };
// The record leaves "key" free in both modes; the handler asks for one when
// appending.
enum class SessionSystemPromptMode { Set, Append };
enum class LiveVoiceStatus { Ready, Unavailable };

struct GetSessionInfoRequest {
  std::string session_id{};
  bool operator==(const GetSessionInfoRequest&) const = default;
};
struct RenameSessionRequest {
  std::string session_id{};
  std::string title{};
  bool operator==(const RenameSessionRequest&) const = default;
};
struct ArchiveSessionRequest {
  std::string session_id{};
  bool operator==(const ArchiveSessionRequest&) const = default;
};
struct UnarchiveSessionRequest {
  std::string session_id{};
  bool operator==(const UnarchiveSessionRequest&) const = default;
};
struct ExportSessionRequest {
  std::string session_id{};
  SessionExportFormat format = SessionExportFormat::Json;
  bool operator==(const ExportSessionRequest&) const = default;
};
struct ImportSessionRequest {
  // The exported session text.
  std::string input{};
  bool operator==(const ImportSessionRequest&) const = default;
};
struct TruncateSessionConversationRequest {
  std::string session_id{};
  std::int64_t truncate_from = 0;
  bool operator==(const TruncateSessionConversationRequest&) const = default;
};
struct UpdateWorkingDirRequest {
  std::string session_id{};
  std::string working_dir{};
  bool operator==(const UpdateWorkingDirRequest&) const = default;
};
struct UpdateSessionProjectRequest {
  std::string session_id{};
  std::optional<std::string> project_id{};
  bool operator==(const UpdateSessionProjectRequest&) const = default;
};
struct SetSessionSystemPromptRequest {
  std::string session_id{};
  SessionSystemPromptMode mode = SessionSystemPromptMode::Append;
  // Names the appended part.
  std::optional<std::string> key{};
  std::string text{};
  bool operator==(const SetSessionSystemPromptRequest&) const = default;
};
struct AddSessionExtensionRequest {
  std::string session_id{};
  NuvexExtension extension{};
  bool operator==(const AddSessionExtensionRequest&) const = default;
};
struct GetSessionExtensionsRequest {
  std::string session_id{};
  bool operator==(const GetSessionExtensionsRequest&) const = default;
};
struct RemoveSessionExtensionRequest {
  std::string session_id{};
  // The key under which the extension is listed.
  std::string extension_key{};
  bool operator==(const RemoveSessionExtensionRequest&) const = default;
};
struct SteerSessionRequest {
  std::string session_id{};
  std::vector<acp_sdk::ContentBlock> prompt{};
  // The run the client means to steer.
  std::string expected_run_id{};
  bool operator==(const SteerSessionRequest&) const = default;
};
struct LiveVoiceStartRequest {
  std::string session_id{};
  // The client's session description offer.
  std::string offer_sdp{};
  std::optional<Json> meta{};
  bool operator==(const LiveVoiceStartRequest&) const = default;
};
struct LiveVoiceStopRequest {
  std::string session_id{};
  std::string interaction_id{};
  bool operator==(const LiveVoiceStopRequest&) const = default;
};
struct LiveVoiceAvailabilityRequest {
  std::optional<std::string> session_id{};
  std::optional<Json> meta{};
  bool operator==(const LiveVoiceAvailabilityRequest&) const = default;
};

struct GetSessionInfoResponse {
  acp_sdk::SessionInfo session;
  bool operator==(const GetSessionInfoResponse&) const = default;
};
struct ExportSessionResponse {
  std::string data{};
  bool operator==(const ExportSessionResponse&) const = default;
};
struct ImportSessionResponse {
  std::string session_id{};
  std::optional<std::string> title{};
  std::optional<std::string> updated_at{};
  std::uint64_t message_count = 0;
  // What the file asked for and the import held back (extensions it names
  // that this machine does not configure); left out when empty.
  std::vector<std::string> warnings{};
  bool operator==(const ImportSessionResponse&) const = default;
};
struct SessionExtensionEntry {
  NuvexExtension extension{};
  std::string extension_key{};
  bool operator==(const SessionExtensionEntry&) const = default;
};
struct GetSessionExtensionsResponse {
  std::vector<SessionExtensionEntry> extensions{};
  bool operator==(const GetSessionExtensionsResponse&) const = default;
};
struct SteerSessionResponse {
  std::string run_id{};
  std::string message_id{};
  bool operator==(const SteerSessionResponse&) const = default;
};
struct LiveVoiceStartResponse {
  std::string interaction_id{};
  std::string answer_sdp{};
  bool operator==(const LiveVoiceStartResponse&) const = default;
};
struct LiveVoiceAvailabilityResponse {
  LiveVoiceStatus status = LiveVoiceStatus::Unavailable;
  std::string message{};
  bool operator==(const LiveVoiceAvailabilityResponse&) const = default;
};

// Keys in camel case, in member order.
NUVEX_WIRE_RECORD(SessionExportFormat);
NUVEX_WIRE_RECORD(SessionSystemPromptMode);
NUVEX_WIRE_RECORD(LiveVoiceStatus);
NUVEX_WIRE_RECORD(GetSessionInfoRequest);
NUVEX_WIRE_RECORD(RenameSessionRequest);
NUVEX_WIRE_RECORD(ArchiveSessionRequest);
NUVEX_WIRE_RECORD(UnarchiveSessionRequest);
NUVEX_WIRE_RECORD(ExportSessionRequest);
NUVEX_WIRE_RECORD(ImportSessionRequest);
NUVEX_WIRE_RECORD(TruncateSessionConversationRequest);
NUVEX_WIRE_RECORD(UpdateWorkingDirRequest);
NUVEX_WIRE_RECORD(UpdateSessionProjectRequest);
NUVEX_WIRE_RECORD(SetSessionSystemPromptRequest);
NUVEX_WIRE_RECORD(AddSessionExtensionRequest);
NUVEX_WIRE_RECORD(GetSessionExtensionsRequest);
NUVEX_WIRE_RECORD(RemoveSessionExtensionRequest);
NUVEX_WIRE_RECORD(SteerSessionRequest);
NUVEX_WIRE_RECORD(LiveVoiceStartRequest);
NUVEX_WIRE_RECORD(LiveVoiceStopRequest);
NUVEX_WIRE_RECORD(LiveVoiceAvailabilityRequest);
NUVEX_WIRE_RECORD(GetSessionInfoResponse);
NUVEX_WIRE_RECORD(ExportSessionResponse);
NUVEX_WIRE_RECORD(ImportSessionResponse);
NUVEX_WIRE_RECORD(SessionExtensionEntry);
NUVEX_WIRE_RECORD(GetSessionExtensionsResponse);
NUVEX_WIRE_RECORD(SteerSessionResponse);
NUVEX_WIRE_RECORD(LiveVoiceStartResponse);
NUVEX_WIRE_RECORD(LiveVoiceAvailabilityResponse);

// The records with "***" in place of the extension's secrets (its MCP
// server's environment values and credential-like headers), for logs.
Json to_log_json(const AddSessionExtensionRequest& request);
Json to_log_json(const SessionExtensionEntry& entry);
Json to_log_json(const GetSessionExtensionsResponse& response);

}  // namespace nuvex::protocol_types
