#include "acp_sdk/types/terminal.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kCreateRequest = codec::record<CreateTerminalRequest>(
    "CreateTerminalRequest", codec::required("sessionId", &CreateTerminalRequest::session_id),
    codec::required("command", &CreateTerminalRequest::command),
    codec::omitted_when_empty("args", &CreateTerminalRequest::args),
    codec::omitted_when_empty("env", &CreateTerminalRequest::env), codec::optional("cwd", &CreateTerminalRequest::cwd),
    codec::optional("outputByteLimit", &CreateTerminalRequest::output_byte_limit),
    codec::optional("_meta", &CreateTerminalRequest::meta));

constexpr auto kCreateResponse = codec::record<CreateTerminalResponse>(
    "CreateTerminalResponse", codec::required("terminalId", &CreateTerminalResponse::terminal_id),
    codec::optional("_meta", &CreateTerminalResponse::meta));

template <class R>
constexpr auto terminal_request(std::string_view name) {
  return codec::record<R>(name, codec::required("sessionId", &R::session_id),
                          codec::required("terminalId", &R::terminal_id), codec::optional("_meta", &R::meta));
}
constexpr auto kOutputRequest = terminal_request<TerminalOutputRequest>("TerminalOutputRequest");
constexpr auto kReleaseRequest = terminal_request<ReleaseTerminalRequest>("ReleaseTerminalRequest");
constexpr auto kWaitRequest = terminal_request<WaitForTerminalExitRequest>("WaitForTerminalExitRequest");
constexpr auto kKillRequest = terminal_request<KillTerminalRequest>("KillTerminalRequest");

constexpr auto kExitStatus = codec::record<TerminalExitStatus>(
    "TerminalExitStatus", codec::optional("exitCode", &TerminalExitStatus::exit_code),
    codec::optional("signal", &TerminalExitStatus::signal), codec::optional("_meta", &TerminalExitStatus::meta));

constexpr auto kOutputResponse = codec::record<TerminalOutputResponse>(
    "TerminalOutputResponse", codec::required("output", &TerminalOutputResponse::output),
    codec::required("truncated", &TerminalOutputResponse::truncated),
    codec::optional("exitStatus", &TerminalOutputResponse::exit_status),
    codec::optional("_meta", &TerminalOutputResponse::meta));

}  // namespace

Json to_json(const CreateTerminalRequest& v) { return codec::write(kCreateRequest, v); }
Result<CreateTerminalRequest> from_json(Json& v, Tag<CreateTerminalRequest>) { return codec::read(kCreateRequest, v); }
Json to_json(const CreateTerminalResponse& v) { return codec::write(kCreateResponse, v); }
Result<CreateTerminalResponse> from_json(Json& v, Tag<CreateTerminalResponse>) {
  return codec::read(kCreateResponse, v);
}
Json to_json(const TerminalOutputRequest& v) { return codec::write(kOutputRequest, v); }
Result<TerminalOutputRequest> from_json(Json& v, Tag<TerminalOutputRequest>) { return codec::read(kOutputRequest, v); }
Json to_json(const ReleaseTerminalRequest& v) { return codec::write(kReleaseRequest, v); }
Result<ReleaseTerminalRequest> from_json(Json& v, Tag<ReleaseTerminalRequest>) {
  return codec::read(kReleaseRequest, v);
}
Json to_json(const WaitForTerminalExitRequest& v) { return codec::write(kWaitRequest, v); }
Result<WaitForTerminalExitRequest> from_json(Json& v, Tag<WaitForTerminalExitRequest>) {
  return codec::read(kWaitRequest, v);
}
Json to_json(const KillTerminalRequest& v) { return codec::write(kKillRequest, v); }
Result<KillTerminalRequest> from_json(Json& v, Tag<KillTerminalRequest>) { return codec::read(kKillRequest, v); }
Json to_json(const TerminalExitStatus& v) { return codec::write(kExitStatus, v); }
Result<TerminalExitStatus> from_json(Json& v, Tag<TerminalExitStatus>) { return codec::read(kExitStatus, v); }
Json to_json(const TerminalOutputResponse& v) { return codec::write(kOutputResponse, v); }
Result<TerminalOutputResponse> from_json(Json& v, Tag<TerminalOutputResponse>) {
  return codec::read(kOutputResponse, v);
}

}  // namespace nuvex::acp_sdk
