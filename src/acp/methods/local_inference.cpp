// The local-inference methods. This build runs no model on the user's
// machine, so each method, once its params have been read into its record,
// refuses with one fixed text and touches nothing.

#include <string>

#include "acp/custom_methods.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"

namespace nuvex::acp {

namespace {

jsonrpc::ErrorObject not_enabled() { return invalid_params_with_data("Local inference not enabled"); }

}  // namespace

AcpResult<custom_records::LocalInferenceModelsListResponse> dispatch_local_inference_models_list(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelsListRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelDownloadResponse> dispatch_local_inference_model_download(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelDownloadRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelDownloadProgressResponse> dispatch_local_inference_model_download_progress(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelDownloadProgressRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::EmptyResponse> dispatch_local_inference_model_download_cancel(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelDownloadCancelRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::EmptyResponse> dispatch_local_inference_model_delete(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelDeleteRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::EmptyResponse> dispatch_local_inference_model_evict(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelEvictRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelSettingsReadResponse> dispatch_local_inference_model_settings_read(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelSettingsReadRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelSettingsUpdateResponse> dispatch_local_inference_model_settings_update(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceModelSettingsUpdateRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceHuggingFaceSearchResponse> dispatch_local_inference_huggingface_search(
    const MethodContext&, SessionTable&, Connection&, custom_records::LocalInferenceHuggingFaceSearchRequest,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceHuggingFaceRepoVariantsResponse>
dispatch_local_inference_huggingface_repo_variants(const MethodContext&, SessionTable&, Connection&,
                                                   custom_records::LocalInferenceHuggingFaceRepoVariantsRequest,
                                                   const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceBuiltinChatTemplatesListResponse>
dispatch_local_inference_builtin_chat_templates_list(const MethodContext&, SessionTable&, Connection&,
                                                     custom_records::LocalInferenceBuiltinChatTemplatesListRequest,
                                                     const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

}  // namespace nuvex::acp
