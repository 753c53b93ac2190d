#include "protocol_types/custom_requests/local_inference.hpp"

#include "base/record_codec.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

LocalInferenceSamplingConfig LocalInferenceSamplingConfig::standard() {
  return Temperature{.temperature = 0.8f, .top_k = 40, .top_p = 0.95f, .min_p = 0.05f, .seed = std::nullopt};
}

namespace {

using Sampling = LocalInferenceSamplingConfig;
constexpr auto kGreedy = codec::record<Sampling::Greedy>("LocalInferenceSamplingConfig::Greedy");
constexpr auto kTemperature = codec::record<Sampling::Temperature>(
    "LocalInferenceSamplingConfig::Temperature", codec::required("temperature", &Sampling::Temperature::temperature),
    codec::required("topK", &Sampling::Temperature::top_k), codec::required("topP", &Sampling::Temperature::top_p),
    codec::required("minP", &Sampling::Temperature::min_p), codec::optional("seed", &Sampling::Temperature::seed));
constexpr auto kMirostatV2 = codec::record<Sampling::MirostatV2>(
    "LocalInferenceSamplingConfig::MirostatV2", codec::required("tau", &Sampling::MirostatV2::tau),
    codec::required("eta", &Sampling::MirostatV2::eta), codec::optional("seed", &Sampling::MirostatV2::seed));
constexpr auto kSampling = codec::tagged<Sampling>(
    "type", "LocalInferenceSamplingConfig", codec::alternative<Sampling::Greedy>("Greedy"),
    codec::alternative<Sampling::Temperature>("Temperature"), codec::alternative<Sampling::MirostatV2>("MirostatV2"));

constexpr auto kToolCallingMode = codec::choices<LocalInferenceToolCallingMode>({
    {"auto", LocalInferenceToolCallingMode::Auto},
    {"force_native", LocalInferenceToolCallingMode::ForceNative},
    {"force_emulated", LocalInferenceToolCallingMode::ForceEmulated},
});

using Template = LocalInferenceChatTemplate;
constexpr auto kEmbedded = codec::record<Template::Embedded>("LocalInferenceChatTemplate::Embedded");
constexpr auto kBuiltin = codec::record<Template::Builtin>("LocalInferenceChatTemplate::Builtin",
                                                           codec::required("name", &Template::Builtin::name));
constexpr auto kCustomInline = codec::record<Template::CustomInline>(
    "LocalInferenceChatTemplate::CustomInline", codec::required("template", &Template::CustomInline::template_));
constexpr auto kChatTemplate = codec::tagged<Template>(
    "type", "LocalInferenceChatTemplate", codec::alternative<Template::Embedded>("embedded"),
    codec::alternative<Template::Builtin>("builtin"), codec::alternative<Template::CustomInline>("custom_inline"));

using Settings = LocalInferenceModelSettingsDto;
constexpr auto kSettings = codec::record<Settings>(
    "LocalInferenceModelSettingsDto", codec::optional("backendId", &Settings::backend_id),
    codec::optional("contextSize", &Settings::context_size),
    codec::optional("maxOutputTokens", &Settings::max_output_tokens),
    codec::optional("draftModel", &Settings::draft_model), codec::defaulted("sampling", &Settings::sampling),
    codec::required("repeatPenalty", &Settings::repeat_penalty),
    codec::required("repeatLastN", &Settings::repeat_last_n),
    codec::required("frequencyPenalty", &Settings::frequency_penalty),
    codec::required("presencePenalty", &Settings::presence_penalty), codec::optional("nBatch", &Settings::n_batch),
    codec::optional("nGpuLayers", &Settings::n_gpu_layers), codec::required("useMlock", &Settings::use_mlock),
    codec::optional("flashAttention", &Settings::flash_attention), codec::optional("nThreads", &Settings::n_threads),
    codec::defaulted("toolCalling", &Settings::tool_calling),
    codec::defaulted("chatTemplate", &Settings::chat_template),
    codec::required("enableThinking", &Settings::enable_thinking),
    codec::required("visionCapable", &Settings::vision_capable),
    codec::required("imageTokenEstimate", &Settings::image_token_estimate),
    codec::required("mmprojSizeBytes", &Settings::mmproj_size_bytes));

// ---- requests ----

constexpr auto kModelsListRequest = codec::record<LocalInferenceModelsListRequest>("LocalInferenceModelsListRequest");
constexpr auto kModelDownloadRequest = codec::record<LocalInferenceModelDownloadRequest>(
    "LocalInferenceModelDownloadRequest", codec::required("spec", &LocalInferenceModelDownloadRequest::spec),
    codec::optional("backendId", &LocalInferenceModelDownloadRequest::backend_id),
    codec::optional("variantId", &LocalInferenceModelDownloadRequest::variant_id));
constexpr auto kModelDownloadProgressRequest = codec::record<LocalInferenceModelDownloadProgressRequest>(
    "LocalInferenceModelDownloadProgressRequest",
    codec::required("modelId", &LocalInferenceModelDownloadProgressRequest::model_id));
constexpr auto kModelDownloadCancelRequest = codec::record<LocalInferenceModelDownloadCancelRequest>(
    "LocalInferenceModelDownloadCancelRequest",
    codec::required("modelId", &LocalInferenceModelDownloadCancelRequest::model_id));
constexpr auto kModelDeleteRequest = codec::record<LocalInferenceModelDeleteRequest>(
    "LocalInferenceModelDeleteRequest", codec::required("modelId", &LocalInferenceModelDeleteRequest::model_id));
constexpr auto kModelEvictRequest = codec::record<LocalInferenceModelEvictRequest>(
    "LocalInferenceModelEvictRequest", codec::required("modelId", &LocalInferenceModelEvictRequest::model_id));
constexpr auto kModelSettingsReadRequest = codec::record<LocalInferenceModelSettingsReadRequest>(
    "LocalInferenceModelSettingsReadRequest",
    codec::required("modelId", &LocalInferenceModelSettingsReadRequest::model_id));
constexpr auto kModelSettingsUpdateRequest = codec::record<LocalInferenceModelSettingsUpdateRequest>(
    "LocalInferenceModelSettingsUpdateRequest",
    codec::required("modelId", &LocalInferenceModelSettingsUpdateRequest::model_id),
    codec::required("settings", &LocalInferenceModelSettingsUpdateRequest::settings));
constexpr auto kHuggingFaceSearchRequest = codec::record<LocalInferenceHuggingFaceSearchRequest>(
    "LocalInferenceHuggingFaceSearchRequest", codec::required("query", &LocalInferenceHuggingFaceSearchRequest::query),
    codec::optional("limit", &LocalInferenceHuggingFaceSearchRequest::limit));
constexpr auto kHuggingFaceRepoVariantsRequest = codec::record<LocalInferenceHuggingFaceRepoVariantsRequest>(
    "LocalInferenceHuggingFaceRepoVariantsRequest",
    codec::required("repoId", &LocalInferenceHuggingFaceRepoVariantsRequest::repo_id));
constexpr auto kBuiltinChatTemplatesListRequest =
    codec::record<LocalInferenceBuiltinChatTemplatesListRequest>("LocalInferenceBuiltinChatTemplatesListRequest");

// ---- responses ----

constexpr auto kDownloadState = codec::choices<LocalInferenceDownloadState>({
    {"NotDownloaded", LocalInferenceDownloadState::NotDownloaded},
    {"Downloading", LocalInferenceDownloadState::Downloading},
    {"Downloaded", LocalInferenceDownloadState::Downloaded},
});

using Status = LocalInferenceModelDownloadStatusDto;
constexpr auto kDownloadStatus = codec::record<Status>(
    "LocalInferenceModelDownloadStatusDto", codec::required("state", &Status::state),
    codec::optional("progressPercent", &Status::progress_percent),
    codec::optional("bytesDownloaded", &Status::bytes_downloaded), codec::optional("totalBytes", &Status::total_bytes),
    codec::optional("speedBps", &Status::speed_bps));

using Model = LocalInferenceModelDto;
constexpr auto kModel = codec::record<Model>(
    "LocalInferenceModelDto", codec::required("id", &Model::id), codec::required("repoId", &Model::repo_id),
    codec::required("filename", &Model::filename), codec::required("quantization", &Model::quantization),
    codec::required("sizeBytes", &Model::size_bytes), codec::required("status", &Model::status),
    codec::required("recommended", &Model::recommended), codec::required("isLoaded", &Model::is_loaded),
    codec::required("settings", &Model::settings), codec::required("visionCapable", &Model::vision_capable),
    codec::optional("mmprojStatus", &Model::mmproj_status));

constexpr auto kModelsListResponse = codec::record<LocalInferenceModelsListResponse>(
    "LocalInferenceModelsListResponse", codec::required("models", &LocalInferenceModelsListResponse::models));
constexpr auto kModelDownloadResponse = codec::record<LocalInferenceModelDownloadResponse>(
    "LocalInferenceModelDownloadResponse", codec::required("modelId", &LocalInferenceModelDownloadResponse::model_id));

using Progress = LocalInferenceDownloadProgressDto;
constexpr auto kDownloadProgress = codec::record<Progress>(
    "LocalInferenceDownloadProgressDto", codec::required("modelId", &Progress::model_id),
    codec::required("status", &Progress::status), codec::required("bytesDownloaded", &Progress::bytes_downloaded),
    codec::required("totalBytes", &Progress::total_bytes),
    codec::required("progressPercent", &Progress::progress_percent), codec::optional("speedBps", &Progress::speed_bps),
    codec::optional("etaSeconds", &Progress::eta_seconds), codec::optional("error", &Progress::error),
    codec::required("taskExited", &Progress::task_exited));

constexpr auto kModelDownloadProgressResponse = codec::record<LocalInferenceModelDownloadProgressResponse>(
    "LocalInferenceModelDownloadProgressResponse",
    codec::optional("progress", &LocalInferenceModelDownloadProgressResponse::progress));
constexpr auto kModelSettingsReadResponse = codec::record<LocalInferenceModelSettingsReadResponse>(
    "LocalInferenceModelSettingsReadResponse",
    codec::required("settings", &LocalInferenceModelSettingsReadResponse::settings));
constexpr auto kModelSettingsUpdateResponse = codec::record<LocalInferenceModelSettingsUpdateResponse>(
    "LocalInferenceModelSettingsUpdateResponse",
    codec::required("settings", &LocalInferenceModelSettingsUpdateResponse::settings));

using Gguf = LocalInferenceHfGgufFileDto;
constexpr auto kGgufFile = codec::record<Gguf>(
    "LocalInferenceHfGgufFileDto", codec::required("filename", &Gguf::filename),
    codec::required("sizeBytes", &Gguf::size_bytes), codec::required("quantization", &Gguf::quantization),
    codec::required("downloadUrl", &Gguf::download_url));

using Variant = LocalInferenceHfModelVariantDto;
constexpr auto kVariant = codec::record<Variant>(
    "LocalInferenceHfModelVariantDto", codec::required("variantId", &Variant::variant_id),
    codec::required("label", &Variant::label), codec::required("backendId", &Variant::backend_id),
    codec::required("format", &Variant::format), codec::required("modelId", &Variant::model_id),
    codec::required("downloadId", &Variant::download_id), codec::required("sizeBytes", &Variant::size_bytes),
    codec::optional("filename", &Variant::filename), codec::optional("downloadUrl", &Variant::download_url),
    codec::required("description", &Variant::description), codec::required("qualityRank", &Variant::quality_rank),
    codec::required("sharded", &Variant::sharded), codec::required("supported", &Variant::supported),
    codec::optional("unsupportedReason", &Variant::unsupported_reason));

using Info = LocalInferenceHfModelInfoDto;
constexpr auto kModelInfo = codec::record<Info>(
    "LocalInferenceHfModelInfoDto", codec::required("repoId", &Info::repo_id), codec::required("author", &Info::author),
    codec::required("modelName", &Info::model_name), codec::required("downloads", &Info::downloads),
    codec::required("ggufFiles", &Info::gguf_files), codec::required("variants", &Info::variants));

constexpr auto kHuggingFaceSearchResponse = codec::record<LocalInferenceHuggingFaceSearchResponse>(
    "LocalInferenceHuggingFaceSearchResponse",
    codec::required("models", &LocalInferenceHuggingFaceSearchResponse::models));

using Variants = LocalInferenceHuggingFaceRepoVariantsResponse;
constexpr auto kRepoVariantsResponse = codec::record<Variants>(
    "LocalInferenceHuggingFaceRepoVariantsResponse", codec::required("variants", &Variants::variants),
    codec::optional("recommendedIndex", &Variants::recommended_index),
    codec::required("availableMemoryBytes", &Variants::available_memory_bytes),
    codec::required("downloadedQuants", &Variants::downloaded_quants),
    codec::required("downloadedVariants", &Variants::downloaded_variants));

constexpr auto kBuiltinChatTemplatesListResponse = codec::record<LocalInferenceBuiltinChatTemplatesListResponse>(
    "LocalInferenceBuiltinChatTemplatesListResponse",
    codec::required("templates", &LocalInferenceBuiltinChatTemplatesListResponse::templates));

}  // namespace

NUVEX_WIRE_TABLE(LocalInferenceSamplingConfig::Greedy, kGreedy)
NUVEX_WIRE_UNION(LocalInferenceSamplingConfig, kSampling)
NUVEX_WIRE_CHOICES(LocalInferenceToolCallingMode, kToolCallingMode)
NUVEX_WIRE_TABLE(LocalInferenceChatTemplate::Embedded, kEmbedded)
NUVEX_WIRE_TABLE(LocalInferenceChatTemplate::Builtin, kBuiltin)
NUVEX_WIRE_TABLE(LocalInferenceChatTemplate::CustomInline, kCustomInline)
NUVEX_WIRE_UNION(LocalInferenceChatTemplate, kChatTemplate)
NUVEX_WIRE_TABLE(LocalInferenceModelsListRequest, kModelsListRequest)
NUVEX_WIRE_TABLE(LocalInferenceModelDownloadRequest, kModelDownloadRequest)
NUVEX_WIRE_TABLE(LocalInferenceModelDownloadProgressRequest, kModelDownloadProgressRequest)
NUVEX_WIRE_TABLE(LocalInferenceModelDownloadCancelRequest, kModelDownloadCancelRequest)
NUVEX_WIRE_TABLE(LocalInferenceModelDeleteRequest, kModelDeleteRequest)
NUVEX_WIRE_TABLE(LocalInferenceModelEvictRequest, kModelEvictRequest)
NUVEX_WIRE_TABLE(LocalInferenceModelSettingsReadRequest, kModelSettingsReadRequest)
NUVEX_WIRE_TABLE(LocalInferenceModelSettingsUpdateRequest, kModelSettingsUpdateRequest)
NUVEX_WIRE_TABLE(LocalInferenceHuggingFaceSearchRequest, kHuggingFaceSearchRequest)
NUVEX_WIRE_TABLE(LocalInferenceHuggingFaceRepoVariantsRequest, kHuggingFaceRepoVariantsRequest)
NUVEX_WIRE_TABLE(LocalInferenceBuiltinChatTemplatesListRequest, kBuiltinChatTemplatesListRequest)
NUVEX_WIRE_CHOICES(LocalInferenceDownloadState, kDownloadState)
NUVEX_WIRE_TABLE(LocalInferenceModelDto, kModel)
NUVEX_WIRE_TABLE(LocalInferenceModelsListResponse, kModelsListResponse)
NUVEX_WIRE_TABLE(LocalInferenceModelDownloadResponse, kModelDownloadResponse)
NUVEX_WIRE_TABLE(LocalInferenceModelDownloadProgressResponse, kModelDownloadProgressResponse)
NUVEX_WIRE_TABLE(LocalInferenceModelSettingsReadResponse, kModelSettingsReadResponse)
NUVEX_WIRE_TABLE(LocalInferenceModelSettingsUpdateResponse, kModelSettingsUpdateResponse)
NUVEX_WIRE_TABLE(LocalInferenceHfGgufFileDto, kGgufFile)
NUVEX_WIRE_TABLE(LocalInferenceHfModelVariantDto, kVariant)
NUVEX_WIRE_TABLE(LocalInferenceHfModelInfoDto, kModelInfo)
NUVEX_WIRE_TABLE(LocalInferenceHuggingFaceSearchResponse, kHuggingFaceSearchResponse)
NUVEX_WIRE_TABLE(LocalInferenceHuggingFaceRepoVariantsResponse, kRepoVariantsResponse)
NUVEX_WIRE_TABLE(LocalInferenceBuiltinChatTemplatesListResponse, kBuiltinChatTemplatesListResponse)

// The records with 32-bit floats write them in their own shortest form.

base::Json to_json(const Sampling::Temperature& r) {
  base::Json out = codec::write(kTemperature, r);
  put_f32(out, "temperature", r.temperature);
  put_f32(out, "topP", r.top_p);
  put_f32(out, "minP", r.min_p);
  return out;
}
base::Result<Sampling::Temperature> from_json(base::Json& v, base::Tag<Sampling::Temperature>) {
  return codec::read(kTemperature, v);
}

base::Json to_json(const Sampling::MirostatV2& r) {
  base::Json out = codec::write(kMirostatV2, r);
  put_f32(out, "tau", r.tau);
  put_f32(out, "eta", r.eta);
  return out;
}
base::Result<Sampling::MirostatV2> from_json(base::Json& v, base::Tag<Sampling::MirostatV2>) {
  return codec::read(kMirostatV2, v);
}

base::Json to_json(const Settings& r) {
  base::Json out = codec::write(kSettings, r);
  put_f32(out, "repeatPenalty", r.repeat_penalty);
  put_f32(out, "frequencyPenalty", r.frequency_penalty);
  put_f32(out, "presencePenalty", r.presence_penalty);
  return out;
}
base::Result<Settings> from_json(base::Json& v, base::Tag<Settings>) { return codec::read(kSettings, v); }

base::Json to_json(const Status& r) {
  base::Json out = codec::write(kDownloadStatus, r);
  put_f32(out, "progressPercent", r.progress_percent);
  return out;
}
base::Result<Status> from_json(base::Json& v, base::Tag<Status>) { return codec::read(kDownloadStatus, v); }

base::Json to_json(const Progress& r) {
  base::Json out = codec::write(kDownloadProgress, r);
  put_f32(out, "progressPercent", r.progress_percent);
  return out;
}
base::Result<Progress> from_json(base::Json& v, base::Tag<Progress>) { return codec::read(kDownloadProgress, v); }

}  // namespace nuvex::protocol_types
