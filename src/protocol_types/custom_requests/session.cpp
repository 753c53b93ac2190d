#include "protocol_types/custom_requests/session.hpp"

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/log_form.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kExportFormats = codec::choices<SessionExportFormat>(
    {{"json", SessionExportFormat::Json}, {"markdown", SessionExportFormat::Markdown}});
constexpr auto kPromptModes = codec::choices<SessionSystemPromptMode>(
    {{"set", SessionSystemPromptMode::Set}, {"append", SessionSystemPromptMode::Append}});
constexpr auto kVoiceStatuses =
    codec::choices<LiveVoiceStatus>({{"ready", LiveVoiceStatus::Ready}, {"unavailable", LiveVoiceStatus::Unavailable}});

constexpr auto kGetInfo = codec::record<GetSessionInfoRequest>(
    "GetSessionInfoRequest", codec::required("sessionId", &GetSessionInfoRequest::session_id));
constexpr auto kRename = codec::record<RenameSessionRequest>(
    "RenameSessionRequest", codec::required("sessionId", &RenameSessionRequest::session_id),
    codec::required("title", &RenameSessionRequest::title));
constexpr auto kArchive = codec::record<ArchiveSessionRequest>(
    "ArchiveSessionRequest", codec::required("sessionId", &ArchiveSessionRequest::session_id));
constexpr auto kUnarchive = codec::record<UnarchiveSessionRequest>(
    "UnarchiveSessionRequest", codec::required("sessionId", &UnarchiveSessionRequest::session_id));
constexpr auto kExport = codec::record<ExportSessionRequest>(
    "ExportSessionRequest", codec::required("sessionId", &ExportSessionRequest::session_id),
    codec::defaulted("format", &ExportSessionRequest::format));
constexpr auto kImport =
    codec::record<ImportSessionRequest>("ImportSessionRequest", codec::required("input", &ImportSessionRequest::input));
constexpr auto kTruncate = codec::record<TruncateSessionConversationRequest>(
    "TruncateSessionConversationRequest", codec::required("sessionId", &TruncateSessionConversationRequest::session_id),
    codec::required("truncateFrom", &TruncateSessionConversationRequest::truncate_from));
constexpr auto kWorkingDir = codec::record<UpdateWorkingDirRequest>(
    "UpdateWorkingDirRequest", codec::required("sessionId", &UpdateWorkingDirRequest::session_id),
    codec::required("workingDir", &UpdateWorkingDirRequest::working_dir));
constexpr auto kProject = codec::record<UpdateSessionProjectRequest>(
    "UpdateSessionProjectRequest", codec::required("sessionId", &UpdateSessionProjectRequest::session_id),
    codec::optional("projectId", &UpdateSessionProjectRequest::project_id));
constexpr auto kSystemPrompt = codec::record<SetSessionSystemPromptRequest>(
    "SetSessionSystemPromptRequest", codec::required("sessionId", &SetSessionSystemPromptRequest::session_id),
    codec::defaulted("mode", &SetSessionSystemPromptRequest::mode),
    codec::optional("key", &SetSessionSystemPromptRequest::key),
    codec::required("text", &SetSessionSystemPromptRequest::text));
constexpr auto kAddExtension = codec::record<AddSessionExtensionRequest>(
    "AddSessionExtensionRequest", codec::required("sessionId", &AddSessionExtensionRequest::session_id),
    codec::required("extension", &AddSessionExtensionRequest::extension));
constexpr auto kGetExtensions = codec::record<GetSessionExtensionsRequest>(
    "GetSessionExtensionsRequest", codec::required("sessionId", &GetSessionExtensionsRequest::session_id));
constexpr auto kRemoveExtension = codec::record<RemoveSessionExtensionRequest>(
    "RemoveSessionExtensionRequest", codec::required("sessionId", &RemoveSessionExtensionRequest::session_id),
    codec::required("extensionKey", &RemoveSessionExtensionRequest::extension_key));
constexpr auto kSteer = codec::record<SteerSessionRequest>(
    "SteerSessionRequest", codec::required("sessionId", &SteerSessionRequest::session_id),
    codec::defaulted("prompt", &SteerSessionRequest::prompt),
    codec::required("expectedRunId", &SteerSessionRequest::expected_run_id));
constexpr auto kVoiceStart = codec::record<LiveVoiceStartRequest>(
    "LiveVoiceStartRequest", codec::required("sessionId", &LiveVoiceStartRequest::session_id),
    codec::required("offerSdp", &LiveVoiceStartRequest::offer_sdp),
    codec::optional("_meta", &LiveVoiceStartRequest::meta));
constexpr auto kVoiceStop = codec::record<LiveVoiceStopRequest>(
    "LiveVoiceStopRequest", codec::required("sessionId", &LiveVoiceStopRequest::session_id),
    codec::required("interactionId", &LiveVoiceStopRequest::interaction_id));
constexpr auto kVoiceAvailability = codec::record<LiveVoiceAvailabilityRequest>(
    "LiveVoiceAvailabilityRequest", codec::optional("sessionId", &LiveVoiceAvailabilityRequest::session_id),
    codec::optional("_meta", &LiveVoiceAvailabilityRequest::meta));

constexpr auto kInfoResponse = codec::record<GetSessionInfoResponse>(
    "GetSessionInfoResponse", codec::required("session", &GetSessionInfoResponse::session));
constexpr auto kExportResponse = codec::record<ExportSessionResponse>(
    "ExportSessionResponse", codec::required("data", &ExportSessionResponse::data));
constexpr auto kImportResponse = codec::record<ImportSessionResponse>(
    "ImportSessionResponse", codec::required("sessionId", &ImportSessionResponse::session_id),
    codec::optional_null("title", &ImportSessionResponse::title),
    codec::optional_null("updatedAt", &ImportSessionResponse::updated_at),
    codec::required("messageCount", &ImportSessionResponse::message_count),
    codec::omitted_when_empty("warnings", &ImportSessionResponse::warnings));
constexpr auto kExtensionEntry = codec::record<SessionExtensionEntry>(
    "SessionExtensionEntry", codec::required("extension", &SessionExtensionEntry::extension),
    codec::required("extensionKey", &SessionExtensionEntry::extension_key));
constexpr auto kExtensionsResponse = codec::record<GetSessionExtensionsResponse>(
    "GetSessionExtensionsResponse", codec::required("extensions", &GetSessionExtensionsResponse::extensions));
constexpr auto kSteerResponse =
    codec::record<SteerSessionResponse>("SteerSessionResponse", codec::required("runId", &SteerSessionResponse::run_id),
                                        codec::required("messageId", &SteerSessionResponse::message_id));
constexpr auto kVoiceStartResponse = codec::record<LiveVoiceStartResponse>(
    "LiveVoiceStartResponse", codec::required("interactionId", &LiveVoiceStartResponse::interaction_id),
    codec::required("answerSdp", &LiveVoiceStartResponse::answer_sdp));
constexpr auto kVoiceAvailabilityResponse = codec::record<LiveVoiceAvailabilityResponse>(
    "LiveVoiceAvailabilityResponse", codec::required("status", &LiveVoiceAvailabilityResponse::status),
    codec::required("message", &LiveVoiceAvailabilityResponse::message));

}  // namespace

NUVEX_WIRE_CHOICES(SessionExportFormat, kExportFormats)
NUVEX_WIRE_CHOICES(SessionSystemPromptMode, kPromptModes)
NUVEX_WIRE_CHOICES(LiveVoiceStatus, kVoiceStatuses)
NUVEX_WIRE_TABLE(GetSessionInfoRequest, kGetInfo)
NUVEX_WIRE_TABLE(RenameSessionRequest, kRename)
NUVEX_WIRE_TABLE(ArchiveSessionRequest, kArchive)
NUVEX_WIRE_TABLE(UnarchiveSessionRequest, kUnarchive)
NUVEX_WIRE_TABLE(ExportSessionRequest, kExport)
NUVEX_WIRE_TABLE(ImportSessionRequest, kImport)
NUVEX_WIRE_TABLE(TruncateSessionConversationRequest, kTruncate)
NUVEX_WIRE_TABLE(UpdateWorkingDirRequest, kWorkingDir)
NUVEX_WIRE_TABLE(UpdateSessionProjectRequest, kProject)
NUVEX_WIRE_TABLE(SetSessionSystemPromptRequest, kSystemPrompt)
NUVEX_WIRE_TABLE(AddSessionExtensionRequest, kAddExtension)
NUVEX_WIRE_TABLE(GetSessionExtensionsRequest, kGetExtensions)
NUVEX_WIRE_TABLE(RemoveSessionExtensionRequest, kRemoveExtension)
NUVEX_WIRE_TABLE(SteerSessionRequest, kSteer)
NUVEX_WIRE_TABLE(LiveVoiceStartRequest, kVoiceStart)
NUVEX_WIRE_TABLE(LiveVoiceStopRequest, kVoiceStop)
NUVEX_WIRE_TABLE(LiveVoiceAvailabilityRequest, kVoiceAvailability)
NUVEX_WIRE_TABLE(GetSessionInfoResponse, kInfoResponse)
NUVEX_WIRE_TABLE(ExportSessionResponse, kExportResponse)
NUVEX_WIRE_TABLE(ImportSessionResponse, kImportResponse)
NUVEX_WIRE_TABLE(SessionExtensionEntry, kExtensionEntry)
NUVEX_WIRE_TABLE(GetSessionExtensionsResponse, kExtensionsResponse)
NUVEX_WIRE_TABLE(SteerSessionResponse, kSteerResponse)
NUVEX_WIRE_TABLE(LiveVoiceStartResponse, kVoiceStartResponse)
NUVEX_WIRE_TABLE(LiveVoiceAvailabilityResponse, kVoiceAvailabilityResponse)

Json to_log_json(const AddSessionExtensionRequest& request) {
  Json out = to_json(request);
  out["extension"] = to_log_json(request.extension);
  return out;
}

Json to_log_json(const SessionExtensionEntry& entry) {
  Json out = to_json(entry);
  out["extension"] = to_log_json(entry.extension);
  return out;
}

Json to_log_json(const GetSessionExtensionsResponse& response) {
  Json out = Json::object();
  out["extensions"] = Json::array();
  for (const auto& entry : response.extensions) out["extensions"].push_back(to_log_json(entry));
  return out;
}

}  // namespace nuvex::protocol_types
