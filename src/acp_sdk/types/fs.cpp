#include "acp_sdk/types/fs.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kReadRequest = codec::record<ReadTextFileRequest>(
    "ReadTextFileRequest", codec::required("sessionId", &ReadTextFileRequest::session_id),
    codec::required("path", &ReadTextFileRequest::path), codec::optional("line", &ReadTextFileRequest::line),
    codec::optional("limit", &ReadTextFileRequest::limit), codec::optional("_meta", &ReadTextFileRequest::meta));

constexpr auto kReadResponse = codec::record<ReadTextFileResponse>(
    "ReadTextFileResponse", codec::required("content", &ReadTextFileResponse::content),
    codec::optional("_meta", &ReadTextFileResponse::meta));

constexpr auto kWriteRequest = codec::record<WriteTextFileRequest>(
    "WriteTextFileRequest", codec::required("sessionId", &WriteTextFileRequest::session_id),
    codec::required("path", &WriteTextFileRequest::path), codec::required("content", &WriteTextFileRequest::content),
    codec::optional("_meta", &WriteTextFileRequest::meta));

}  // namespace

Json to_json(const ReadTextFileRequest& v) { return codec::write(kReadRequest, v); }
Result<ReadTextFileRequest> from_json(Json& v, Tag<ReadTextFileRequest>) { return codec::read(kReadRequest, v); }
Json to_json(const ReadTextFileResponse& v) { return codec::write(kReadResponse, v); }
Result<ReadTextFileResponse> from_json(Json& v, Tag<ReadTextFileResponse>) { return codec::read(kReadResponse, v); }
Json to_json(const WriteTextFileRequest& v) { return codec::write(kWriteRequest, v); }
Result<WriteTextFileRequest> from_json(Json& v, Tag<WriteTextFileRequest>) { return codec::read(kWriteRequest, v); }

}  // namespace nuvex::acp_sdk
