// The local-inference methods. This build runs no model on the user's
// machine, so each method, once its params have been read into its record,
// refuses with one fixed text and touches nothing.

#include <string>

#include "acp/agent.hpp"
#include "acp/result_ext.hpp"

namespace nuvex::acp {

namespace {

jsonrpc::ErrorObject not_enabled() { return invalid_params_with_data("Local inference not enabled"); }

}  // namespace

AcpResult<custom_records::LocalInferenceModelsListResponse> NuvexAcpAgent::dispatch_local_inference_models_list(
    custom_records::LocalInferenceModelsListRequest, const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelDownloadResponse> NuvexAcpAgent::dispatch_local_inference_model_download(
    custom_records::LocalInferenceModelDownloadRequest, const acp_sdk::ClientConnection&,
    const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelDownloadProgressResponse>
NuvexAcpAgent::dispatch_local_inference_model_download_progress(
    custom_records::LocalInferenceModelDownloadProgressRequest, const acp_sdk::ClientConnection&,
    const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::EmptyResponse> NuvexAcpAgent::dispatch_local_inference_model_download_cancel(
    custom_records::LocalInferenceModelDownloadCancelRequest, const acp_sdk::ClientConnection&,
    const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::EmptyResponse> NuvexAcpAgent::dispatch_local_inference_model_delete(
    custom_records::LocalInferenceModelDeleteRequest, const acp_sdk::ClientConnection&,
    const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::EmptyResponse> NuvexAcpAgent::dispatch_local_inference_model_evict(
    custom_records::LocalInferenceModelEvictRequest, const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelSettingsReadResponse>
NuvexAcpAgent::dispatch_local_inference_model_settings_read(custom_records::LocalInferenceModelSettingsReadRequest,
                                                            const acp_sdk::ClientConnection&,
                                                            const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceModelSettingsUpdateResponse>
NuvexAcpAgent::dispatch_local_inference_model_settings_update(custom_records::LocalInferenceModelSettingsUpdateRequest,
                                                              const acp_sdk::ClientConnection&,
                                                              const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceHuggingFaceSearchResponse>
NuvexAcpAgent::dispatch_local_inference_huggingface_search(custom_records::LocalInferenceHuggingFaceSearchRequest,
                                                           const acp_sdk::ClientConnection&,
                                                           const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceHuggingFaceRepoVariantsResponse>
NuvexAcpAgent::dispatch_local_inference_huggingface_repo_variants(
    custom_records::LocalInferenceHuggingFaceRepoVariantsRequest, const acp_sdk::ClientConnection&,
    const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

AcpResult<custom_records::LocalInferenceBuiltinChatTemplatesListResponse>
NuvexAcpAgent::dispatch_local_inference_builtin_chat_templates_list(
    custom_records::LocalInferenceBuiltinChatTemplatesListRequest, const acp_sdk::ClientConnection&,
    const base::CancellationToken&) {
  return std::unexpected(not_enabled());
}

}  // namespace nuvex::acp
