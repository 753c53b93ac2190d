#include "acp_sdk/types/permission.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kKinds = codec::choices<PermissionOptionKind>({{"allow_once", PermissionOptionKind::AllowOnce},
                                                              {"allow_always", PermissionOptionKind::AllowAlways},
                                                              {"reject_once", PermissionOptionKind::RejectOnce},
                                                              {"reject_always", PermissionOptionKind::RejectAlways}});

constexpr auto kOption = codec::record<PermissionOption>(
    "PermissionOption", codec::required("optionId", &PermissionOption::option_id),
    codec::required("name", &PermissionOption::name), codec::required("kind", &PermissionOption::kind),
    codec::optional("_meta", &PermissionOption::meta));

constexpr auto kRequest = codec::record<RequestPermissionRequest>(
    "RequestPermissionRequest", codec::required("sessionId", &RequestPermissionRequest::session_id),
    codec::required("toolCall", &RequestPermissionRequest::tool_call),
    codec::required("options", &RequestPermissionRequest::options),
    codec::optional("_meta", &RequestPermissionRequest::meta));

constexpr auto kCancelled = codec::record<PermissionCancelled>("PermissionCancelled");

constexpr auto kSelected = codec::record<SelectedPermissionOutcome>(
    "SelectedPermissionOutcome", codec::required("optionId", &SelectedPermissionOutcome::option_id),
    codec::optional("_meta", &SelectedPermissionOutcome::meta));

}  // namespace

Json to_json(PermissionOptionKind v) { return codec::write_choice(kKinds, v); }
Result<PermissionOptionKind> from_json(Json& v, Tag<PermissionOptionKind>) { return codec::read_choice(kKinds, v); }
Json to_json(const PermissionOption& v) { return codec::write(kOption, v); }
Result<PermissionOption> from_json(Json& v, Tag<PermissionOption>) { return codec::read(kOption, v); }
Json to_json(const RequestPermissionRequest& v) { return codec::write(kRequest, v); }
Result<RequestPermissionRequest> from_json(Json& v, Tag<RequestPermissionRequest>) { return codec::read(kRequest, v); }
Json to_json(const PermissionCancelled& v) { return codec::write(kCancelled, v); }
Result<PermissionCancelled> from_json(Json& v, Tag<PermissionCancelled>) { return codec::read(kCancelled, v); }
Json to_json(const SelectedPermissionOutcome& v) { return codec::write(kSelected, v); }
Result<SelectedPermissionOutcome> from_json(Json& v, Tag<SelectedPermissionOutcome>) {
  return codec::read(kSelected, v);
}

namespace {

constexpr auto kOutcomes = codec::tagged<RequestPermissionOutcome>(
    "outcome", "RequestPermissionOutcome", codec::alternative<PermissionCancelled>("cancelled"),
    codec::alternative<SelectedPermissionOutcome>("selected"));

constexpr auto kResponse = codec::record<RequestPermissionResponse>(
    "RequestPermissionResponse", codec::required("outcome", &RequestPermissionResponse::outcome),
    codec::optional("_meta", &RequestPermissionResponse::meta));

}  // namespace

Json to_json(const RequestPermissionOutcome& v) { return codec::write_union(kOutcomes, v); }
Result<RequestPermissionOutcome> from_json(Json& v, Tag<RequestPermissionOutcome>) {
  return codec::read_union(kOutcomes, v);
}
Json to_json(const RequestPermissionResponse& v) { return codec::write(kResponse, v); }
Result<RequestPermissionResponse> from_json(Json& v, Tag<RequestPermissionResponse>) {
  return codec::read(kResponse, v);
}

}  // namespace nuvex::acp_sdk
