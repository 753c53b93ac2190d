#pragma once

// Records of the dictation methods: transcription of a recorded clip, the
// state of each dictation provider and the local speech models.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

// `audio` is the whole recording, base64-encoded.
struct DictationTranscribeRequest {
  std::string audio{};
  std::string mime_type{};
  std::string provider{};
  bool operator==(const DictationTranscribeRequest&) const = default;
};

struct DictationConfigRequest {
  bool operator==(const DictationConfigRequest&) const = default;
};

struct DictationModelsListRequest {
  bool operator==(const DictationModelsListRequest&) const = default;
};

struct DictationModelDownloadRequest {
  std::string model_id{};
  bool operator==(const DictationModelDownloadRequest&) const = default;
};

struct DictationModelDownloadProgressRequest {
  std::string model_id{};
  bool operator==(const DictationModelDownloadProgressRequest&) const = default;
};

struct DictationModelCancelRequest {
  std::string model_id{};
  bool operator==(const DictationModelCancelRequest&) const = default;
};

struct DictationModelDeleteRequest {
  std::string model_id{};
  bool operator==(const DictationModelDeleteRequest&) const = default;
};

struct DictationTranscribeResponse {
  std::string text{};
  bool operator==(const DictationTranscribeResponse&) const = default;
};

struct DictationModelOption {
  std::string id{};
  std::string label{};
  std::string description{};
  bool operator==(const DictationModelOption&) const = default;
};

struct DictationProviderStatusEntry {
  bool configured = false;
  std::optional<std::string> host{};
  std::string description{};
  bool uses_provider_config = false;
  std::optional<std::string> settings_path{};
  std::optional<std::string> config_key{};
  std::optional<std::string> model_config_key{};
  std::optional<std::string> default_model{};
  std::optional<std::string> selected_model{};
  std::vector<DictationModelOption> available_models{};
  bool operator==(const DictationProviderStatusEntry&) const = default;
};

// Keyed by the dictation provider's name.
struct DictationConfigResponse {
  std::map<std::string, DictationProviderStatusEntry> providers{};
  bool operator==(const DictationConfigResponse&) const = default;
};

struct DictationLocalModelStatus {
  std::string id{};
  std::string label{};
  std::string description{};
  std::uint32_t size_mb = 0;
  bool downloaded = false;
  bool download_in_progress = false;
  bool recommended = false;
  bool operator==(const DictationLocalModelStatus&) const = default;
};

struct DictationModelsListResponse {
  std::vector<DictationLocalModelStatus> models{};
  bool operator==(const DictationModelsListResponse&) const = default;
};

struct DictationDownloadProgress {
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  float progress_percent = 0;
  std::string status{};
  std::optional<std::string> error{};
  bool operator==(const DictationDownloadProgress&) const = default;
};

struct DictationModelDownloadProgressResponse {
  std::optional<DictationDownloadProgress> progress{};
  bool operator==(const DictationModelDownloadProgressResponse&) const = default;
};

// ---- codec ----

NUVEX_WIRE_RECORD(DictationTranscribeRequest);
NUVEX_WIRE_RECORD(DictationConfigRequest);
NUVEX_WIRE_RECORD(DictationModelsListRequest);
NUVEX_WIRE_RECORD(DictationModelDownloadRequest);
NUVEX_WIRE_RECORD(DictationModelDownloadProgressRequest);
NUVEX_WIRE_RECORD(DictationModelCancelRequest);
NUVEX_WIRE_RECORD(DictationModelDeleteRequest);
NUVEX_WIRE_RECORD(DictationTranscribeResponse);
NUVEX_WIRE_RECORD(DictationModelOption);
NUVEX_WIRE_RECORD(DictationProviderStatusEntry);
NUVEX_WIRE_RECORD(DictationConfigResponse);
NUVEX_WIRE_RECORD(DictationLocalModelStatus);
NUVEX_WIRE_RECORD(DictationModelsListResponse);
NUVEX_WIRE_RECORD(DictationDownloadProgress);
NUVEX_WIRE_RECORD(DictationModelDownloadProgressResponse);

// The JSON form with "***" for the recording.
base::Json to_log_json(const DictationTranscribeRequest& request);

}  // namespace nuvex::protocol_types
