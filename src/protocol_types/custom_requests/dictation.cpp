#include "protocol_types/custom_requests/dictation.hpp"

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/log_form.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kDictationTranscribeRequest = codec::record<DictationTranscribeRequest>(
    "DictationTranscribeRequest", codec::required("audio", &DictationTranscribeRequest::audio),
    codec::required("mimeType", &DictationTranscribeRequest::mime_type),
    codec::required("provider", &DictationTranscribeRequest::provider));
constexpr auto kDictationConfigRequest = codec::record<DictationConfigRequest>("DictationConfigRequest");
constexpr auto kDictationModelsListRequest = codec::record<DictationModelsListRequest>("DictationModelsListRequest");
constexpr auto kDictationModelDownloadRequest = codec::record<DictationModelDownloadRequest>(
    "DictationModelDownloadRequest", codec::required("modelId", &DictationModelDownloadRequest::model_id));
constexpr auto kDictationModelDownloadProgressRequest = codec::record<DictationModelDownloadProgressRequest>(
    "DictationModelDownloadProgressRequest",
    codec::required("modelId", &DictationModelDownloadProgressRequest::model_id));
constexpr auto kDictationModelCancelRequest = codec::record<DictationModelCancelRequest>(
    "DictationModelCancelRequest", codec::required("modelId", &DictationModelCancelRequest::model_id));
constexpr auto kDictationModelDeleteRequest = codec::record<DictationModelDeleteRequest>(
    "DictationModelDeleteRequest", codec::required("modelId", &DictationModelDeleteRequest::model_id));

constexpr auto kDictationTranscribeResponse = codec::record<DictationTranscribeResponse>(
    "DictationTranscribeResponse", codec::required("text", &DictationTranscribeResponse::text));

constexpr auto kDictationModelOption =
    codec::record<DictationModelOption>("DictationModelOption", codec::required("id", &DictationModelOption::id),
                                        codec::required("label", &DictationModelOption::label),
                                        codec::required("description", &DictationModelOption::description));

using Status = DictationProviderStatusEntry;
constexpr auto kDictationProviderStatusEntry = codec::record<Status>(
    "DictationProviderStatusEntry", codec::required("configured", &Status::configured),
    codec::optional("host", &Status::host), codec::required("description", &Status::description),
    codec::required("usesProviderConfig", &Status::uses_provider_config),
    codec::optional("settingsPath", &Status::settings_path), codec::optional("configKey", &Status::config_key),
    codec::optional("modelConfigKey", &Status::model_config_key),
    codec::optional("defaultModel", &Status::default_model), codec::optional("selectedModel", &Status::selected_model),
    codec::required("availableModels", &Status::available_models));

constexpr auto kDictationConfigResponse = codec::record<DictationConfigResponse>(
    "DictationConfigResponse", codec::required("providers", &DictationConfigResponse::providers));

using Local = DictationLocalModelStatus;
constexpr auto kDictationLocalModelStatus =
    codec::record<Local>("DictationLocalModelStatus", codec::required("id", &Local::id),
                         codec::required("label", &Local::label), codec::required("description", &Local::description),
                         codec::required("sizeMb", &Local::size_mb), codec::required("downloaded", &Local::downloaded),
                         codec::required("downloadInProgress", &Local::download_in_progress),
                         codec::required("recommended", &Local::recommended));

constexpr auto kDictationModelsListResponse = codec::record<DictationModelsListResponse>(
    "DictationModelsListResponse", codec::required("models", &DictationModelsListResponse::models));

using Progress = DictationDownloadProgress;
constexpr auto kDictationDownloadProgress = codec::record<Progress>(
    "DictationDownloadProgress", codec::required("bytesDownloaded", &Progress::bytes_downloaded),
    codec::required("totalBytes", &Progress::total_bytes),
    codec::required("progressPercent", &Progress::progress_percent), codec::required("status", &Progress::status),
    codec::optional_null("error", &Progress::error));

constexpr auto kDictationModelDownloadProgressResponse = codec::record<DictationModelDownloadProgressResponse>(
    "DictationModelDownloadProgressResponse",
    codec::optional_null("progress", &DictationModelDownloadProgressResponse::progress));

}  // namespace

NUVEX_WIRE_TABLE(DictationTranscribeRequest, kDictationTranscribeRequest)
NUVEX_WIRE_TABLE(DictationConfigRequest, kDictationConfigRequest)
NUVEX_WIRE_TABLE(DictationModelsListRequest, kDictationModelsListRequest)
NUVEX_WIRE_TABLE(DictationModelDownloadRequest, kDictationModelDownloadRequest)
NUVEX_WIRE_TABLE(DictationModelDownloadProgressRequest, kDictationModelDownloadProgressRequest)
NUVEX_WIRE_TABLE(DictationModelCancelRequest, kDictationModelCancelRequest)
NUVEX_WIRE_TABLE(DictationModelDeleteRequest, kDictationModelDeleteRequest)
NUVEX_WIRE_TABLE(DictationTranscribeResponse, kDictationTranscribeResponse)
NUVEX_WIRE_TABLE(DictationModelOption, kDictationModelOption)
NUVEX_WIRE_TABLE(DictationProviderStatusEntry, kDictationProviderStatusEntry)
NUVEX_WIRE_TABLE(DictationConfigResponse, kDictationConfigResponse)
NUVEX_WIRE_TABLE(DictationLocalModelStatus, kDictationLocalModelStatus)
NUVEX_WIRE_TABLE(DictationModelsListResponse, kDictationModelsListResponse)
NUVEX_WIRE_TABLE(DictationModelDownloadProgressResponse, kDictationModelDownloadProgressResponse)

base::Json to_json(const DictationDownloadProgress& r) {
  base::Json out = codec::write(kDictationDownloadProgress, r);
  put_f32(out, "progressPercent", r.progress_percent);
  return out;
}
base::Result<DictationDownloadProgress> from_json(base::Json& v, base::Tag<DictationDownloadProgress>) {
  return codec::read(kDictationDownloadProgress, v);
}

base::Json to_log_json(const DictationTranscribeRequest& request) {
  base::Json out = to_json(request);
  if (base::Json* audio = base::find_member(out, "audio")) *audio = kMaskedValue;
  return out;
}

}  // namespace nuvex::protocol_types
