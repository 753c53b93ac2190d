#include "protocol_types/custom_requests/local_inference.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/golden.hpp"

namespace nuvex::protocol_types {
namespace {

using base::Json;
using golden::refusal;
using golden::round_trip;
using golden::written;

// Every key a settings record must hold, none of the defaulted ones.
Json required_settings() {
  return Json::parse(
      R"({"repeatPenalty":1.1,"repeatLastN":64,"frequencyPenalty":0.0,"presencePenalty":0.0,"useMlock":false,)"
      R"("enableThinking":true,"visionCapable":false,"imageTokenEstimate":0,"mmprojSizeBytes":0})");
}

TEST(LocalInferenceRecords, SettingsWithoutSamplerModeAndTemplateReadTheDefaults) {
  auto settings = base::read_json_value<LocalInferenceModelSettingsDto>(required_settings());
  ASSERT_TRUE(settings) << settings.error().full_message();
  const auto* sampler = std::get_if<LocalInferenceSamplingConfig::Temperature>(&settings->sampling.kind);
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(*sampler, (LocalInferenceSamplingConfig::Temperature{0.8f, 40, 0.95f, 0.05f, std::nullopt}));
  EXPECT_EQ(settings->tool_calling, LocalInferenceToolCallingMode::Auto);
  EXPECT_TRUE(std::holds_alternative<LocalInferenceChatTemplate::Embedded>(settings->chat_template.kind));
  EXPECT_EQ(written(*settings),
            R"({"sampling":{"type":"Temperature","temperature":0.8,"topK":40,"topP":0.95,"minP":0.05},)"
            R"("repeatPenalty":1.1,"repeatLastN":64,"frequencyPenalty":0.0,"presencePenalty":0.0,"useMlock":false,)"
            R"("toolCalling":"auto","chatTemplate":{"type":"embedded"},"enableThinking":true,"visionCapable":false,)"
            R"("imageTokenEstimate":0,"mmprojSizeBytes":0})");
}

TEST(LocalInferenceRecords, EveryRequiredSettingIsNeeded) {
  const Json all = required_settings();
  for (const auto& [key, value] : all.items()) {
    Json partial = all;
    partial.erase(key);
    EXPECT_EQ(refusal<LocalInferenceModelSettingsDto>(partial.dump()), "missing field `" + key + "`");
  }
  Json update = {{"modelId", "m"}, {"settings", required_settings()}};
  update["settings"].erase("repeatLastN");
  EXPECT_EQ(refusal<LocalInferenceModelSettingsUpdateRequest>(update.dump()), "missing field `repeatLastN`");
}

TEST(LocalInferenceRecords, FullSettingsWriteBackAsRead) {
  const char* full =
      R"({"backendId":"llama","contextSize":8192,"maxOutputTokens":2048,"draftModel":"d",)"
      R"("sampling":{"type":"MirostatV2","tau":5.0,"eta":0.1,"seed":3},"repeatPenalty":1.1,"repeatLastN":-1,)"
      R"("frequencyPenalty":0.5,"presencePenalty":0.25,"nBatch":512,"nGpuLayers":99,"useMlock":true,)"
      R"("flashAttention":false,"nThreads":-1,"toolCalling":"force_emulated",)"
      R"("chatTemplate":{"type":"custom_inline","template":"{{ messages }}"},"enableThinking":false,)"
      R"("visionCapable":true,"imageTokenEstimate":256,"mmprojSizeBytes":1000000})";
  EXPECT_EQ(round_trip<LocalInferenceModelSettingsDto>(full), full);
}

TEST(LocalInferenceRecords, SamplersAndTemplatesReadTheirTagAnywhere) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {round_trip<LocalInferenceSamplingConfig>, R"({"type":"Greedy"})", R"({"type":"Greedy"})"},
      {round_trip<LocalInferenceSamplingConfig>,
       R"({"topK":40,"temperature":0.7,"topP":0.9,"minP":0.1,"type":"Temperature"})",
       R"({"type":"Temperature","temperature":0.7,"topK":40,"topP":0.9,"minP":0.1})"},
      {round_trip<LocalInferenceSamplingConfig>,
       R"({"type":"Temperature","temperature":0.7,"topK":40,"topP":0.9,"minP":0.1,"seed":7})",
       R"({"type":"Temperature","temperature":0.7,"topK":40,"topP":0.9,"minP":0.1,"seed":7})"},
      {round_trip<LocalInferenceSamplingConfig>, R"({"type":"MirostatV2","tau":5.0,"eta":0.1,"seed":null})",
       R"({"type":"MirostatV2","tau":5.0,"eta":0.1})"},
      {round_trip<LocalInferenceChatTemplate>, R"({"type":"embedded","name":"ignored"})", R"({"type":"embedded"})"},
      {round_trip<LocalInferenceChatTemplate>, R"({"name":"chatml","type":"builtin"})",
       R"({"type":"builtin","name":"chatml"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.out) << c.in;
}

TEST(LocalInferenceRecords, MalformedSettingsAreRefusedWithTheReadersText) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* error;
  };
  const std::vector<Case> cases = {
      {refusal<LocalInferenceChatTemplate>, R"({"type":"builtin"})", "missing field `name`"},
      {refusal<LocalInferenceChatTemplate>, R"({"type":"custom_inline"})", "missing field `template`"},
      {refusal<LocalInferenceChatTemplate>, R"({"name":"x"})", "missing field `type`"},
      {refusal<LocalInferenceChatTemplate>, R"({"type":"jinja"})",
       "unknown variant `jinja`, expected one of `embedded`, `builtin`, `custom_inline`"},
      {refusal<LocalInferenceSamplingConfig>, R"({"type":"greedy"})",
       "unknown variant `greedy`, expected one of `Greedy`, `Temperature`, `MirostatV2`"},
      {refusal<LocalInferenceSamplingConfig>, R"({"type":"MirostatV2","tau":1.0})", "missing field `eta`"},
      {refusal<LocalInferenceSamplingConfig>,
       R"({"type":"Temperature","temperature":1.0,"topK":1.5,"topP":1,"minP":0})",
       "invalid type: floating point `1.5`, expected i32"},
      {refusal<LocalInferenceHfModelVariantDto>,
       R"({"variantId":"v","label":"l","backendId":"b","format":"f","modelId":"m","downloadId":"d","sizeBytes":1,)"
       R"("description":"d","qualityRank":256,"sharded":false,"supported":true})",
       "invalid value: integer `256`, expected u8"},
      {refusal<LocalInferenceModelDownloadRequest>, R"({"backendId":"b"})", "missing field `spec`"},
      {refusal<LocalInferenceHuggingFaceSearchRequest>, R"({"query":"q","limit":-1})",
       "invalid value: integer `-1`, expected u64"},
      {refusal<LocalInferenceModelSettingsReadRequest>, R"(true)",
       "invalid type: boolean `true`, expected struct LocalInferenceModelSettingsReadRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.error) << c.in;

  Json bad_mode = required_settings();
  bad_mode["toolCalling"] = "native";
  EXPECT_EQ(refusal<LocalInferenceModelSettingsDto>(bad_mode.dump()),
            "unknown variant `native`, expected one of `auto`, `force_native`, `force_emulated`");
}

TEST(LocalInferenceRecords, RequestsReadAndWriteInTableOrder) {
  EXPECT_EQ(round_trip<LocalInferenceModelsListRequest>(R"({"x":1})"), "{}");
  EXPECT_EQ(round_trip<LocalInferenceBuiltinChatTemplatesListRequest>("[]"), "{}");
  EXPECT_EQ(round_trip<LocalInferenceModelDownloadRequest>(R"({"variantId":null,"spec":"org/repo:Q4_K_M"})"),
            R"({"spec":"org/repo:Q4_K_M"})");
  EXPECT_EQ(round_trip<LocalInferenceModelDownloadRequest>(R"(["s","b","v"])"),
            R"({"spec":"s","backendId":"b","variantId":"v"})");
  for (auto run : {round_trip<LocalInferenceModelDownloadProgressRequest>,
                   round_trip<LocalInferenceModelDownloadCancelRequest>, round_trip<LocalInferenceModelDeleteRequest>,
                   round_trip<LocalInferenceModelEvictRequest>, round_trip<LocalInferenceModelSettingsReadRequest>}) {
    EXPECT_EQ(run(R"({"modelId":"m"})"), R"({"modelId":"m"})");
  }
  EXPECT_EQ(round_trip<LocalInferenceHuggingFaceSearchRequest>(R"({"query":"llama"})"), R"({"query":"llama"})");
  EXPECT_EQ(round_trip<LocalInferenceHuggingFaceSearchRequest>(R"({"query":"llama","limit":20})"),
            R"({"query":"llama","limit":20})");
  EXPECT_EQ(round_trip<LocalInferenceHuggingFaceRepoVariantsRequest>(R"({"repoId":"org/r"})"), R"({"repoId":"org/r"})");
}

TEST(LocalInferenceRecords, RepliesWriteAbsentValuesAsTheirTablesSay) {
  EXPECT_EQ(written(LocalInferenceModelDownloadProgressResponse{}), "{}");
  EXPECT_EQ(
      written(LocalInferenceModelDownloadProgressResponse{LocalInferenceDownloadProgressDto{.model_id = "m",
                                                                                            .status = "downloading",
                                                                                            .bytes_downloaded = 1,
                                                                                            .total_bytes = 4,
                                                                                            .progress_percent = 25.0f,
                                                                                            .speed_bps = 100,
                                                                                            .eta_seconds = 3}}),
      R"({"progress":{"modelId":"m","status":"downloading","bytesDownloaded":1,"totalBytes":4,)"
      R"("progressPercent":25.0,"speedBps":100,"etaSeconds":3,"taskExited":false}})");
  EXPECT_EQ(written(LocalInferenceHuggingFaceRepoVariantsResponse{.available_memory_bytes = 8}),
            R"({"variants":[],"availableMemoryBytes":8,"downloadedQuants":[],"downloadedVariants":[]})");

  const char* variants =
      R"({"variants":[{"variantId":"v","label":"Q4","backendId":"llama","format":"gguf","modelId":"m",)"
      R"("downloadId":"d","sizeBytes":10,"filename":"f.gguf","downloadUrl":"https://h/f","description":"d",)"
      R"("qualityRank":255,"sharded":false,"supported":false,"unsupportedReason":"too big"}],)"
      R"("recommendedIndex":0,"availableMemoryBytes":8,"downloadedQuants":["Q4"],"downloadedVariants":["v"]})";
  EXPECT_EQ(round_trip<LocalInferenceHuggingFaceRepoVariantsResponse>(variants), variants);

  const char* search =
      R"({"models":[{"repoId":"org/r","author":"org","modelName":"r","downloads":12,"ggufFiles":[{)"
      R"("filename":"f.gguf","sizeBytes":3,"quantization":"Q8_0","downloadUrl":"u"}],"variants":[]}]})";
  EXPECT_EQ(round_trip<LocalInferenceHuggingFaceSearchResponse>(search), search);

  LocalInferenceModelDto model{.id = "m", .repo_id = "r", .filename = "f", .quantization = "Q4", .size_bytes = 9};
  model.settings = *base::read_json_value<LocalInferenceModelSettingsDto>(required_settings());
  model.settings.sampling = LocalInferenceSamplingConfig::Greedy{};
  model.settings.chat_template = LocalInferenceChatTemplate::Builtin{"chatml"};
  model.settings.tool_calling = LocalInferenceToolCallingMode::ForceNative;
  model.status = {LocalInferenceDownloadState::Downloading, 12.5f, 1, 8, 2};
  model.mmproj_status = LocalInferenceModelDownloadStatusDto{LocalInferenceDownloadState::NotDownloaded};
  EXPECT_EQ(written(LocalInferenceModelsListResponse{.models = {model}}),
            R"({"models":[{"id":"m","repoId":"r","filename":"f","quantization":"Q4","sizeBytes":9,)"
            R"("status":{"state":"Downloading","progressPercent":12.5,"bytesDownloaded":1,"totalBytes":8,)"
            R"("speedBps":2},"recommended":false,"isLoaded":false,"settings":{"sampling":{"type":"Greedy"},)"
            R"("repeatPenalty":1.1,"repeatLastN":64,"frequencyPenalty":0.0,"presencePenalty":0.0,"useMlock":false,)"
            R"("toolCalling":"force_native","chatTemplate":{"type":"builtin","name":"chatml"},)"
            R"("enableThinking":true,"visionCapable":false,"imageTokenEstimate":0,"mmprojSizeBytes":0},)"
            R"("visionCapable":false,"mmprojStatus":{"state":"NotDownloaded"}}]})");
  EXPECT_EQ(written(LocalInferenceModelDownloadStatusDto{LocalInferenceDownloadState::Downloaded}),
            R"({"state":"Downloaded"})");
  EXPECT_EQ(written(LocalInferenceBuiltinChatTemplatesListResponse{.templates = {"chatml"}}),
            R"({"templates":["chatml"]})");
  EXPECT_EQ(written(LocalInferenceModelDownloadResponse{.model_id = "m"}), R"({"modelId":"m"})");
}

}  // namespace
}  // namespace nuvex::protocol_types
