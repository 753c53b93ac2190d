#include "acp_sdk/types/session.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kSystemPrompt = codec::record<SystemPrompt>("SystemPrompt", codec::required("mode", &SystemPrompt::mode),
                                                           codec::required("content", &SystemPrompt::content),
                                                           codec::optional("_meta", &SystemPrompt::meta));

constexpr auto kNewSessionRequest = codec::record<NewSessionRequest>(
    "NewSessionRequest", codec::required("cwd", &NewSessionRequest::cwd),
    codec::omitted_when_empty("additionalDirectories", &NewSessionRequest::additional_directories),
    codec::required("mcpServers", &NewSessionRequest::mcp_servers),
    codec::optional("systemPrompt", &NewSessionRequest::system_prompt),
    codec::optional("_meta", &NewSessionRequest::meta));

constexpr auto kNewSessionResponse = codec::record<NewSessionResponse>(
    "NewSessionResponse", codec::required("sessionId", &NewSessionResponse::session_id),
    codec::optional("modes", &NewSessionResponse::modes),
    codec::optional("configOptions", &NewSessionResponse::config_options),
    codec::optional("_meta", &NewSessionResponse::meta));

constexpr auto kLoadSessionRequest = codec::record<LoadSessionRequest>(
    "LoadSessionRequest", codec::required("mcpServers", &LoadSessionRequest::mcp_servers),
    codec::required("cwd", &LoadSessionRequest::cwd),
    codec::omitted_when_empty("additionalDirectories", &LoadSessionRequest::additional_directories),
    codec::required("sessionId", &LoadSessionRequest::session_id),
    codec::optional("systemPrompt", &LoadSessionRequest::system_prompt),
    codec::optional("_meta", &LoadSessionRequest::meta));

constexpr auto kLoadSessionResponse =
    codec::record<LoadSessionResponse>("LoadSessionResponse", codec::optional("modes", &LoadSessionResponse::modes),
                                       codec::optional("configOptions", &LoadSessionResponse::config_options),
                                       codec::optional("_meta", &LoadSessionResponse::meta));

constexpr auto kForkSessionRequest = codec::record<ForkSessionRequest>(
    "ForkSessionRequest", codec::required("sessionId", &ForkSessionRequest::session_id),
    codec::required("cwd", &ForkSessionRequest::cwd),
    codec::omitted_when_empty("additionalDirectories", &ForkSessionRequest::additional_directories),
    codec::omitted_when_empty("mcpServers", &ForkSessionRequest::mcp_servers),
    codec::optional("systemPrompt", &ForkSessionRequest::system_prompt),
    codec::optional("_meta", &ForkSessionRequest::meta));

constexpr auto kForkSessionResponse = codec::record<ForkSessionResponse>(
    "ForkSessionResponse", codec::required("sessionId", &ForkSessionResponse::session_id),
    codec::optional("modes", &ForkSessionResponse::modes),
    codec::optional("configOptions", &ForkSessionResponse::config_options),
    codec::optional("_meta", &ForkSessionResponse::meta));

constexpr auto kResumeSessionRequest = codec::record<ResumeSessionRequest>(
    "ResumeSessionRequest", codec::required("sessionId", &ResumeSessionRequest::session_id),
    codec::required("cwd", &ResumeSessionRequest::cwd),
    codec::omitted_when_empty("additionalDirectories", &ResumeSessionRequest::additional_directories),
    codec::omitted_when_empty("mcpServers", &ResumeSessionRequest::mcp_servers),
    codec::optional("systemPrompt", &ResumeSessionRequest::system_prompt),
    codec::optional("_meta", &ResumeSessionRequest::meta));

constexpr auto kResumeSessionResponse = codec::record<ResumeSessionResponse>(
    "ResumeSessionResponse", codec::optional("modes", &ResumeSessionResponse::modes),
    codec::optional("configOptions", &ResumeSessionResponse::config_options),
    codec::optional("_meta", &ResumeSessionResponse::meta));

constexpr auto kListSessionsRequest = codec::record<ListSessionsRequest>(
    "ListSessionsRequest", codec::optional("cwd", &ListSessionsRequest::cwd),
    codec::optional("cursor", &ListSessionsRequest::cursor), codec::optional("_meta", &ListSessionsRequest::meta));

constexpr auto kSessionInfo = codec::record<SessionInfo>(
    "SessionInfo", codec::required("sessionId", &SessionInfo::session_id), codec::required("cwd", &SessionInfo::cwd),
    codec::omitted_when_empty("additionalDirectories", &SessionInfo::additional_directories),
    codec::optional("title", &SessionInfo::title), codec::optional("updatedAt", &SessionInfo::updated_at),
    codec::optional("_meta", &SessionInfo::meta));

constexpr auto kListSessionsResponse = codec::record<ListSessionsResponse>(
    "ListSessionsResponse", codec::required("sessions", &ListSessionsResponse::sessions),
    codec::optional("nextCursor", &ListSessionsResponse::next_cursor),
    codec::optional("_meta", &ListSessionsResponse::meta));

constexpr auto kCloseSessionRequest = codec::record<CloseSessionRequest>(
    "CloseSessionRequest", codec::required("sessionId", &CloseSessionRequest::session_id),
    codec::optional("_meta", &CloseSessionRequest::meta));

constexpr auto kDeleteSessionRequest = codec::record<DeleteSessionRequest>(
    "DeleteSessionRequest", codec::required("sessionId", &DeleteSessionRequest::session_id),
    codec::optional("_meta", &DeleteSessionRequest::meta));

constexpr auto kSetSessionModeRequest = codec::record<SetSessionModeRequest>(
    "SetSessionModeRequest", codec::required("sessionId", &SetSessionModeRequest::session_id),
    codec::required("modeId", &SetSessionModeRequest::mode_id), codec::optional("_meta", &SetSessionModeRequest::meta));

// The value's own keys ("type" and "value") are read by hand; the table
// holds the common ones.
struct ConfigOptionTarget {
  std::string session_id;
  std::string config_id;
  std::optional<Json> meta;
};
constexpr auto kConfigOptionTarget = codec::record<ConfigOptionTarget>(
    "SetSessionConfigOptionRequest", codec::required("sessionId", &ConfigOptionTarget::session_id),
    codec::required("configId", &ConfigOptionTarget::config_id), codec::optional("_meta", &ConfigOptionTarget::meta));

constexpr auto kSetSessionConfigOptionResponse = codec::record<SetSessionConfigOptionResponse>(
    "SetSessionConfigOptionResponse", codec::required("configOptions", &SetSessionConfigOptionResponse::config_options),
    codec::optional("_meta", &SetSessionConfigOptionResponse::meta));

}  // namespace

Json to_json(const SystemPrompt& v) { return codec::write(kSystemPrompt, v); }
Result<SystemPrompt> from_json(Json& v, Tag<SystemPrompt>) { return codec::read(kSystemPrompt, v); }
Json to_json(const NewSessionRequest& v) { return codec::write(kNewSessionRequest, v); }
Result<NewSessionRequest> from_json(Json& v, Tag<NewSessionRequest>) { return codec::read(kNewSessionRequest, v); }
Json to_json(const NewSessionResponse& v) { return codec::write(kNewSessionResponse, v); }
Result<NewSessionResponse> from_json(Json& v, Tag<NewSessionResponse>) { return codec::read(kNewSessionResponse, v); }
Json to_json(const LoadSessionRequest& v) { return codec::write(kLoadSessionRequest, v); }
Result<LoadSessionRequest> from_json(Json& v, Tag<LoadSessionRequest>) { return codec::read(kLoadSessionRequest, v); }
Json to_json(const LoadSessionResponse& v) { return codec::write(kLoadSessionResponse, v); }
Result<LoadSessionResponse> from_json(Json& v, Tag<LoadSessionResponse>) {
  return codec::read(kLoadSessionResponse, v);
}
Json to_json(const ForkSessionRequest& v) { return codec::write(kForkSessionRequest, v); }
Result<ForkSessionRequest> from_json(Json& v, Tag<ForkSessionRequest>) { return codec::read(kForkSessionRequest, v); }
Json to_json(const ForkSessionResponse& v) { return codec::write(kForkSessionResponse, v); }
Result<ForkSessionResponse> from_json(Json& v, Tag<ForkSessionResponse>) {
  return codec::read(kForkSessionResponse, v);
}
Json to_json(const ResumeSessionRequest& v) { return codec::write(kResumeSessionRequest, v); }
Result<ResumeSessionRequest> from_json(Json& v, Tag<ResumeSessionRequest>) {
  return codec::read(kResumeSessionRequest, v);
}
Json to_json(const ResumeSessionResponse& v) { return codec::write(kResumeSessionResponse, v); }
Result<ResumeSessionResponse> from_json(Json& v, Tag<ResumeSessionResponse>) {
  return codec::read(kResumeSessionResponse, v);
}
Json to_json(const ListSessionsRequest& v) { return codec::write(kListSessionsRequest, v); }
Result<ListSessionsRequest> from_json(Json& v, Tag<ListSessionsRequest>) {
  return codec::read(kListSessionsRequest, v);
}
Json to_json(const SessionInfo& v) { return codec::write(kSessionInfo, v); }
Result<SessionInfo> from_json(Json& v, Tag<SessionInfo>) { return codec::read(kSessionInfo, v); }
Json to_json(const ListSessionsResponse& v) { return codec::write(kListSessionsResponse, v); }
Result<ListSessionsResponse> from_json(Json& v, Tag<ListSessionsResponse>) {
  return codec::read(kListSessionsResponse, v);
}
Json to_json(const CloseSessionRequest& v) { return codec::write(kCloseSessionRequest, v); }
Result<CloseSessionRequest> from_json(Json& v, Tag<CloseSessionRequest>) {
  return codec::read(kCloseSessionRequest, v);
}
Json to_json(const DeleteSessionRequest& v) { return codec::write(kDeleteSessionRequest, v); }
Result<DeleteSessionRequest> from_json(Json& v, Tag<DeleteSessionRequest>) {
  return codec::read(kDeleteSessionRequest, v);
}
Json to_json(const SetSessionModeRequest& v) { return codec::write(kSetSessionModeRequest, v); }
Result<SetSessionModeRequest> from_json(Json& v, Tag<SetSessionModeRequest>) {
  return codec::read(kSetSessionModeRequest, v);
}

Json to_json(const SetSessionConfigOptionRequest& v) {
  Json out = codec::write(kConfigOptionTarget, ConfigOptionTarget{v.session_id, v.config_id, std::nullopt});
  if (const bool* flag = std::get_if<bool>(&v.value)) {
    out["type"] = "boolean";
    out["value"] = *flag;
  } else {
    out["value"] = std::get<std::string>(v.value);
  }
  if (v.meta) out["_meta"] = *v.meta;
  return out;
}

// {"type": "boolean", "value": true} sets a boolean option; without "type"
// the value is a select option's value id.
Result<SetSessionConfigOptionRequest> from_json(Json& v, Tag<SetSessionConfigOptionRequest>) {
  if (!v.is_object()) return std::unexpected(codec::not_a_struct(v, "SetSessionConfigOptionRequest"));
  auto target = NUVEX_TRY(codec::read(kConfigOptionTarget, v));
  SetSessionConfigOptionRequest out{
      std::move(target.session_id), std::move(target.config_id), {}, std::move(target.meta)};
  Json* type = base::find_member(v, "type");
  Json* value = base::find_member(v, "value");
  if (value == nullptr) return std::unexpected(base::missing_field("value"));
  if (type != nullptr && !type->is_null()) {
    if (!type->is_string()) return std::unexpected(base::invalid_type(*type, "a string"));
    if (*type != "boolean")
      return std::unexpected(base::unknown_variant(type->get_ref<const std::string&>(), {"boolean"}));
    out.value = NUVEX_TRY(base::read_bool(*value));
    return out;
  }
  out.value = NUVEX_TRY(base::take_string(*value));
  return out;
}

Json to_json(const SetSessionConfigOptionResponse& v) { return codec::write(kSetSessionConfigOptionResponse, v); }
Result<SetSessionConfigOptionResponse> from_json(Json& v, Tag<SetSessionConfigOptionResponse>) {
  return codec::read(kSetSessionConfigOptionResponse, v);
}

}  // namespace nuvex::acp_sdk
