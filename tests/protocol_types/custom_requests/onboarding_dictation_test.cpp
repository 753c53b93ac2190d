#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/dictation.hpp"
#include "protocol_types/custom_requests/golden.hpp"
#include "protocol_types/custom_requests/log_form.hpp"
#include "protocol_types/custom_requests/onboarding.hpp"

namespace nuvex::protocol_types {
namespace {

using base::Json;
using golden::refusal;
using golden::round_trip;
using golden::written;

TEST(OnboardingImportRecords, RequestsReadWithTheirDefaults) {
  EXPECT_EQ(round_trip<OnboardingImportScanRequest>("{}"), R"({"sources":[]})");
  EXPECT_EQ(round_trip<OnboardingImportApplyRequest>("{}"), R"({"candidateIds":[],"enableImportedExtensions":false})");
  EXPECT_EQ(round_trip<OnboardingImportScanRequest>(R"({"sources":["nuvex_config","claude_vodever","nuvex_config"]})"),
            R"({"sources":["nuvex_config","claude_vodever","nuvex_config"]})");
  EXPECT_EQ(round_trip<OnboardingImportApplyRequest>(R"({"enableImportedExtensions":true,"candidateIds":["a"]})"),
            R"({"candidateIds":["a"],"enableImportedExtensions":true})");

  EXPECT_EQ(refusal<OnboardingImportScanRequest>(R"({"sources":["other"]})"),
            "unknown variant `other`, expected one of `nuvex_config`, `claude_vodever`");
  EXPECT_EQ(refusal<OnboardingImportScanRequest>(R"({"sources":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(refusal<OnboardingImportApplyRequest>(R"({"enableImportedExtensions":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(refusal<OnboardingImportApplyRequest>(R"("x")"),
            R"(invalid type: string "x", expected struct OnboardingImportApplyRequest)");
}

TEST(OnboardingImportRecords, RepliesCarryCountsAndOptionalDefaults) {
  OnboardingImportScanResponse scan;
  scan.candidates.push_back({"c1", OnboardingImportSourceKind::ClaudeVodever, "Claude", "/p", {1, 2, 3, 4, 5, 6}, {}});
  EXPECT_EQ(written(scan),
            R"({"candidates":[{"id":"c1","sourceKind":"claude_vodever","displayName":"Claude","path":"/p",)"
            R"("counts":{"providers":1,"extensions":2,"sessions":3,"skills":4,"projects":5,"preferences":6},)"
            R"("warnings":[]}]})");

  OnboardingImportApplyResponse apply;
  apply.imported.sessions = 4294967295u;
  const std::string counts_zero =
      R"({"providers":0,"extensions":0,"sessions":0,"skills":0,"projects":0,"preferences":0})";
  EXPECT_EQ(written(apply), R"({"imported":{"providers":0,"extensions":0,"sessions":4294967295,"skills":0,)"
                            R"("projects":0,"preferences":0},"skipped":)" +
                                counts_zero + R"(,"warnings":[]})");
  apply.imported = {};
  apply.provider_defaults = DefaultsReadResponse{.provider_id = "openai"};
  EXPECT_EQ(written(apply), R"({"imported":)" + counts_zero + R"(,"skipped":)" + counts_zero +
                                R"(,"warnings":[],"providerDefaults":{"providerId":"openai","modelId":null}})");
  EXPECT_EQ(refusal<OnboardingImportCounts>(
                R"({"providers":-1,"extensions":0,"sessions":0,"skills":0,"projects":0,"preferences":0})"),
            "invalid value: integer `-1`, expected u32");
}

TEST(DictationRecords, RequestsAreReadOrRefusedBeforeAnyDecoding) {
  EXPECT_EQ(round_trip<DictationTranscribeRequest>(R"({"provider":"openai","mimeType":"audio/wav","audio":"AAAA"})"),
            R"({"audio":"AAAA","mimeType":"audio/wav","provider":"openai"})");
  const Json full = Json::parse(R"({"audio":"AAAA","mimeType":"audio/wav","provider":"openai"})");
  for (const char* key : {"audio", "mimeType", "provider"}) {
    Json partial = full;
    partial.erase(key);
    EXPECT_EQ(refusal<DictationTranscribeRequest>(partial.dump()), std::string("missing field `") + key + "`");
  }
  EXPECT_EQ(refusal<DictationTranscribeRequest>("[]"),
            "invalid length 0, expected struct DictationTranscribeRequest with 3 elements");
  EXPECT_EQ(round_trip<DictationConfigRequest>(R"({"a":1})"), "{}");
  EXPECT_EQ(round_trip<DictationModelsListRequest>("[]"), "{}");
  EXPECT_EQ(round_trip<DictationModelDownloadRequest>(R"({"modelId":"tiny"})"), R"({"modelId":"tiny"})");
  EXPECT_EQ(round_trip<DictationModelDownloadProgressRequest>(R"(["tiny"])"), R"({"modelId":"tiny"})");
  EXPECT_EQ(round_trip<DictationModelCancelRequest>(R"({"modelId":"tiny"})"), R"({"modelId":"tiny"})");
  EXPECT_EQ(refusal<DictationModelDeleteRequest>("{}"), "missing field `modelId`");
}

TEST(DictationRecords, RepliesWriteAbsentValuesAsTheirTablesSay) {
  DictationConfigResponse config;
  config.providers["openai"] = {.configured = true, .description = "d"};
  config.providers["local"] = {.configured = false,
                               .host = "h",
                               .description = "l",
                               .uses_provider_config = true,
                               .settings_path = "s",
                               .config_key = "k",
                               .model_config_key = "mk",
                               .default_model = "dm",
                               .selected_model = "sm",
                               .available_models = {{"tiny", "Tiny", "small"}}};
  const std::string out = written(config);
  EXPECT_NE(out.find(R"("openai":{"configured":true,"description":"d","usesProviderConfig":false,)"
                     R"("availableModels":[]})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("local":{"configured":false,"host":"h","description":"l","usesProviderConfig":true,)"
                     R"("settingsPath":"s","configKey":"k","modelConfigKey":"mk","defaultModel":"dm",)"
                     R"("selectedModel":"sm","availableModels":[{"id":"tiny","label":"Tiny","description":"small"}]})"),
            std::string::npos)
      << out;

  EXPECT_EQ(written(DictationModelDownloadProgressResponse{}), R"({"progress":null})");
  EXPECT_EQ(written(DictationModelDownloadProgressResponse{DictationDownloadProgress{
                .bytes_downloaded = 5, .total_bytes = 10, .progress_percent = 50.5f, .status = "downloading"}}),
            R"({"progress":{"bytesDownloaded":5,"totalBytes":10,"progressPercent":50.5,"status":"downloading",)"
            R"("error":null}})");
  // A 32-bit percentage is written as it was meant, not widened.
  EXPECT_EQ(written(DictationDownloadProgress{.progress_percent = 0.1f, .status = "s", .error = "e"}),
            R"({"bytesDownloaded":0,"totalBytes":0,"progressPercent":0.1,"status":"s","error":"e"})");
  EXPECT_EQ(written(DictationModelsListResponse{.models = {{"tiny", "Tiny", "d", 75, true, false, true}}}),
            R"({"models":[{"id":"tiny","label":"Tiny","description":"d","sizeMb":75,"downloaded":true,)"
            R"("downloadInProgress":false,"recommended":true}]})");
  EXPECT_EQ(written(DictationTranscribeResponse{.text = "hi"}), R"({"text":"hi"})");
}

TEST(DictationRecords, LogFormHidesTheRecording) {
  DictationTranscribeRequest request{.audio = "UklGRg==", .mime_type = "audio/wav", .provider = "openai"};
  EXPECT_EQ(base::to_compact(to_log_json(request)), R"({"audio":"***","mimeType":"audio/wav","provider":"openai"})");
  // Callers that log any request pick the masked form where there is one.
  EXPECT_EQ(base::to_compact(log_json(request)), R"({"audio":"***","mimeType":"audio/wav","provider":"openai"})");
  EXPECT_EQ(base::to_compact(log_json(DictationModelDeleteRequest{.model_id = "tiny"})), R"({"modelId":"tiny"})");
}

}  // namespace
}  // namespace nuvex::protocol_types
