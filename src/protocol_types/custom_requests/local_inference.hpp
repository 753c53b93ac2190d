#pragma once

// Records of the local-inference methods: installed models and their
// downloads, a model's inference settings, the Hugging Face hub search and
// the built-in chat templates.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

// How tokens are picked, tagged by "type".
struct LocalInferenceSamplingConfig {
  struct Greedy {
    bool operator==(const Greedy&) const = default;
  };
  struct Temperature {
    float temperature = 0;
    std::int32_t top_k = 0;
    float top_p = 0;
    float min_p = 0;
    std::optional<std::uint32_t> seed{};
    bool operator==(const Temperature&) const = default;
  };
  struct MirostatV2 {
    float tau = 0;
    float eta = 0;
    std::optional<std::uint32_t> seed{};
    bool operator==(const MirostatV2&) const = default;
  };

  std::variant<Greedy, Temperature, MirostatV2> kind{Greedy{}};

  LocalInferenceSamplingConfig() = default;
  LocalInferenceSamplingConfig(Greedy v) : kind(v) {}
  LocalInferenceSamplingConfig(Temperature v) : kind(v) {}
  LocalInferenceSamplingConfig(MirostatV2 v) : kind(v) {}

  // What a settings record without a sampler reads as.
  static LocalInferenceSamplingConfig standard();

  bool operator==(const LocalInferenceSamplingConfig&) const = default;
};

enum class LocalInferenceToolCallingMode { Auto, ForceNative, ForceEmulated };

// The prompt template, tagged by "type".
struct LocalInferenceChatTemplate {
  struct Embedded {
    bool operator==(const Embedded&) const = default;
  };
  struct Builtin {
    std::string name{};
    bool operator==(const Builtin&) const = default;
  };
  struct CustomInline {
    std::string template_{};
    bool operator==(const CustomInline&) const = default;
  };

  std::variant<Embedded, Builtin, CustomInline> kind{Embedded{}};

  LocalInferenceChatTemplate() = default;
  LocalInferenceChatTemplate(Embedded v) : kind(v) {}
  LocalInferenceChatTemplate(Builtin v) : kind(std::move(v)) {}
  LocalInferenceChatTemplate(CustomInline v) : kind(std::move(v)) {}

  bool operator==(const LocalInferenceChatTemplate&) const = default;
};

struct LocalInferenceModelSettingsDto {
  std::optional<std::string> backend_id{};
  std::optional<std::uint32_t> context_size{};
  std::optional<std::uint64_t> max_output_tokens{};
  std::optional<std::string> draft_model{};
  LocalInferenceSamplingConfig sampling = LocalInferenceSamplingConfig::standard();
  float repeat_penalty = 0;
  std::int32_t repeat_last_n = 0;
  float frequency_penalty = 0;
  float presence_penalty = 0;
  std::optional<std::uint32_t> n_batch{};
  std::optional<std::uint32_t> n_gpu_layers{};
  bool use_mlock = false;
  std::optional<bool> flash_attention{};
  std::optional<std::int32_t> n_threads{};
  LocalInferenceToolCallingMode tool_calling = LocalInferenceToolCallingMode::Auto;
  LocalInferenceChatTemplate chat_template{};
  bool enable_thinking = false;
  bool vision_capable = false;
  std::uint64_t image_token_estimate = 0;
  std::uint64_t mmproj_size_bytes = 0;
  bool operator==(const LocalInferenceModelSettingsDto&) const = default;
};

// ---- requests ----

struct LocalInferenceModelsListRequest {
  bool operator==(const LocalInferenceModelsListRequest&) const = default;
};

struct LocalInferenceModelDownloadRequest {
  std::string spec{};
  std::optional<std::string> backend_id{};
  std::optional<std::string> variant_id{};
  bool operator==(const LocalInferenceModelDownloadRequest&) const = default;
};

struct LocalInferenceModelDownloadProgressRequest {
  std::string model_id{};
  bool operator==(const LocalInferenceModelDownloadProgressRequest&) const = default;
};

struct LocalInferenceModelDownloadCancelRequest {
  std::string model_id{};
  bool operator==(const LocalInferenceModelDownloadCancelRequest&) const = default;
};

struct LocalInferenceModelDeleteRequest {
  std::string model_id{};
  bool operator==(const LocalInferenceModelDeleteRequest&) const = default;
};

struct LocalInferenceModelEvictRequest {
  std::string model_id{};
  bool operator==(const LocalInferenceModelEvictRequest&) const = default;
};

struct LocalInferenceModelSettingsReadRequest {
  std::string model_id{};
  bool operator==(const LocalInferenceModelSettingsReadRequest&) const = default;
};

// A whole settings record, not a partial change.
struct LocalInferenceModelSettingsUpdateRequest {
  std::string model_id{};
  LocalInferenceModelSettingsDto settings{};
  bool operator==(const LocalInferenceModelSettingsUpdateRequest&) const = default;
};

struct LocalInferenceHuggingFaceSearchRequest {
  std::string query{};
  std::optional<std::uint64_t> limit{};
  bool operator==(const LocalInferenceHuggingFaceSearchRequest&) const = default;
};

struct LocalInferenceHuggingFaceRepoVariantsRequest {
  std::string repo_id{};
  bool operator==(const LocalInferenceHuggingFaceRepoVariantsRequest&) const = default;
};

struct LocalInferenceBuiltinChatTemplatesListRequest {
  bool operator==(const LocalInferenceBuiltinChatTemplatesListRequest&) const = default;
};

// ---- responses ----

enum class LocalInferenceDownloadState { NotDownloaded, Downloading, Downloaded };

struct LocalInferenceModelDownloadStatusDto {
  LocalInferenceDownloadState state = LocalInferenceDownloadState::NotDownloaded;
  std::optional<float> progress_percent{};
  std::optional<std::uint64_t> bytes_downloaded{};
  std::optional<std::uint64_t> total_bytes{};
  std::optional<std::uint64_t> speed_bps{};
  bool operator==(const LocalInferenceModelDownloadStatusDto&) const = default;
};

struct LocalInferenceModelDto {
  std::string id{};
  std::string repo_id{};
  std::string filename{};
  std::string quantization{};
  std::uint64_t size_bytes = 0;
  LocalInferenceModelDownloadStatusDto status{};
  bool recommended = false;
  bool is_loaded = false;
  LocalInferenceModelSettingsDto settings{};
  bool vision_capable = false;
  // The state of the model's vision projector file.
  std::optional<LocalInferenceModelDownloadStatusDto> mmproj_status{};
  bool operator==(const LocalInferenceModelDto&) const = default;
};

struct LocalInferenceModelsListResponse {
  std::vector<LocalInferenceModelDto> models{};
  bool operator==(const LocalInferenceModelsListResponse&) const = default;
};

struct LocalInferenceModelDownloadResponse {
  std::string model_id{};
  bool operator==(const LocalInferenceModelDownloadResponse&) const = default;
};

struct LocalInferenceDownloadProgressDto {
  std::string model_id{};
  std::string status{};
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  float progress_percent = 0;
  std::optional<std::uint64_t> speed_bps{};
  std::optional<std::uint64_t> eta_seconds{};
  std::optional<std::string> error{};
  bool task_exited = false;
  bool operator==(const LocalInferenceDownloadProgressDto&) const = default;
};

struct LocalInferenceModelDownloadProgressResponse {
  std::optional<LocalInferenceDownloadProgressDto> progress{};
  bool operator==(const LocalInferenceModelDownloadProgressResponse&) const = default;
};

struct LocalInferenceModelSettingsReadResponse {
  LocalInferenceModelSettingsDto settings{};
  bool operator==(const LocalInferenceModelSettingsReadResponse&) const = default;
};

struct LocalInferenceModelSettingsUpdateResponse {
  LocalInferenceModelSettingsDto settings{};
  bool operator==(const LocalInferenceModelSettingsUpdateResponse&) const = default;
};

struct LocalInferenceHfGgufFileDto {
  std::string filename{};
  std::uint64_t size_bytes = 0;
  std::string quantization{};
  std::string download_url{};
  bool operator==(const LocalInferenceHfGgufFileDto&) const = default;
};

struct LocalInferenceHfModelVariantDto {
  std::string variant_id{};
  std::string label{};
  std::string backend_id{};
  std::string format{};
  std::string model_id{};
  std::string download_id{};
  std::uint64_t size_bytes = 0;
  std::optional<std::string> filename{};
  std::optional<std::string> download_url{};
  std::string description{};
  std::uint8_t quality_rank = 0;
  bool sharded = false;
  bool supported = false;
  std::optional<std::string> unsupported_reason{};
  bool operator==(const LocalInferenceHfModelVariantDto&) const = default;
};

struct LocalInferenceHfModelInfoDto {
  std::string repo_id{};
  std::string author{};
  std::string model_name{};
  std::uint64_t downloads = 0;
  std::vector<LocalInferenceHfGgufFileDto> gguf_files{};
  std::vector<LocalInferenceHfModelVariantDto> variants{};
  bool operator==(const LocalInferenceHfModelInfoDto&) const = default;
};

struct LocalInferenceHuggingFaceSearchResponse {
  std::vector<LocalInferenceHfModelInfoDto> models{};
  bool operator==(const LocalInferenceHuggingFaceSearchResponse&) const = default;
};

struct LocalInferenceHuggingFaceRepoVariantsResponse {
  std::vector<LocalInferenceHfModelVariantDto> variants{};
  // An index into `variants`.
  std::optional<std::uint64_t> recommended_index{};
  std::uint64_t available_memory_bytes = 0;
  std::vector<std::string> downloaded_quants{};
  std::vector<std::string> downloaded_variants{};
  bool operator==(const LocalInferenceHuggingFaceRepoVariantsResponse&) const = default;
};

struct LocalInferenceBuiltinChatTemplatesListResponse {
  std::vector<std::string> templates{};
  bool operator==(const LocalInferenceBuiltinChatTemplatesListResponse&) const = default;
};

// ---- codec ----

NUVEX_WIRE_RECORD(LocalInferenceSamplingConfig::Greedy);
NUVEX_WIRE_RECORD(LocalInferenceSamplingConfig::Temperature);
NUVEX_WIRE_RECORD(LocalInferenceSamplingConfig::MirostatV2);
NUVEX_WIRE_RECORD(LocalInferenceChatTemplate::Embedded);
NUVEX_WIRE_RECORD(LocalInferenceChatTemplate::Builtin);
NUVEX_WIRE_RECORD(LocalInferenceChatTemplate::CustomInline);
NUVEX_WIRE_RECORD(LocalInferenceToolCallingMode);
NUVEX_WIRE_RECORD(LocalInferenceDownloadState);
NUVEX_WIRE_RECORD(LocalInferenceSamplingConfig);
NUVEX_WIRE_RECORD(LocalInferenceChatTemplate);
NUVEX_WIRE_RECORD(LocalInferenceModelSettingsDto);
NUVEX_WIRE_RECORD(LocalInferenceModelsListRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelDownloadRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelDownloadProgressRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelDownloadCancelRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelDeleteRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelEvictRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelSettingsReadRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelSettingsUpdateRequest);
NUVEX_WIRE_RECORD(LocalInferenceHuggingFaceSearchRequest);
NUVEX_WIRE_RECORD(LocalInferenceHuggingFaceRepoVariantsRequest);
NUVEX_WIRE_RECORD(LocalInferenceBuiltinChatTemplatesListRequest);
NUVEX_WIRE_RECORD(LocalInferenceModelDownloadStatusDto);
NUVEX_WIRE_RECORD(LocalInferenceModelDto);
NUVEX_WIRE_RECORD(LocalInferenceModelsListResponse);
NUVEX_WIRE_RECORD(LocalInferenceModelDownloadResponse);
NUVEX_WIRE_RECORD(LocalInferenceDownloadProgressDto);
NUVEX_WIRE_RECORD(LocalInferenceModelDownloadProgressResponse);
NUVEX_WIRE_RECORD(LocalInferenceModelSettingsReadResponse);
NUVEX_WIRE_RECORD(LocalInferenceModelSettingsUpdateResponse);
NUVEX_WIRE_RECORD(LocalInferenceHfGgufFileDto);
NUVEX_WIRE_RECORD(LocalInferenceHfModelVariantDto);
NUVEX_WIRE_RECORD(LocalInferenceHfModelInfoDto);
NUVEX_WIRE_RECORD(LocalInferenceHuggingFaceSearchResponse);
NUVEX_WIRE_RECORD(LocalInferenceHuggingFaceRepoVariantsResponse);
NUVEX_WIRE_RECORD(LocalInferenceBuiltinChatTemplatesListResponse);

}  // namespace nuvex::protocol_types
