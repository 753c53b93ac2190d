// Every request record of the product's own ACP methods, as a client hands it
// in: the first byte picks the record, the rest is its JSON text. Whatever
// reads must write as a record that reads back and writes the same text, and
// no input may crash a reader or leave a read half done.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "protocol_types/custom_requests/config.hpp"
#include "protocol_types/custom_requests/dictation.hpp"
#include "protocol_types/custom_requests/local_inference.hpp"
#include "protocol_types/custom_requests/onboarding.hpp"
#include "protocol_types/custom_requests/providers.hpp"
#include "protocol_types/custom_requests/recipe.hpp"
#include "protocol_types/custom_requests/schedule.hpp"
#include "protocol_types/custom_requests/session.hpp"
#include "protocol_types/custom_requests/sources.hpp"
#include "protocol_types/custom_requests/tools.hpp"

namespace {

using nuvex::base::Json;
using nuvex::base::Tag;

template <class T>
void check(std::string_view text) {
  using namespace nuvex;
  auto tree = base::parse_json(text);
  if (!tree) return;
  auto record = protocol_types::from_json(*tree, Tag<T>{});
  if (!record) return;
  const std::string written = base::to_compact(protocol_types::to_json(*record));
  auto again_tree = base::parse_json(written);
  NUVEX_FUZZ_CHECK(again_tree.has_value(), written);
  auto again = protocol_types::from_json(*again_tree, Tag<T>{});
  NUVEX_FUZZ_CHECK(again.has_value(), written + "\n" + again.error().full_message());
  NUVEX_FUZZ_CHECK(base::to_compact(protocol_types::to_json(*again)) == written, written);
}

using Check = void (*)(std::string_view);

constexpr Check kChecks[] = {
    check<nuvex::protocol_types::AddConfigExtensionRequest>,
    check<nuvex::protocol_types::AddSessionExtensionRequest>,
    check<nuvex::protocol_types::AppsDeleteRequest>,
    check<nuvex::protocol_types::AppsExportRequest>,
    check<nuvex::protocol_types::AppsImportRequest>,
    check<nuvex::protocol_types::AppsListRequest>,
    check<nuvex::protocol_types::ArchiveSessionRequest>,
    check<nuvex::protocol_types::CanonicalModelInfoRequest>,
    check<nuvex::protocol_types::ConfigReadAllRequest>,
    check<nuvex::protocol_types::ConfigReadRequest>,
    check<nuvex::protocol_types::ConfigRemoveRequest>,
    check<nuvex::protocol_types::ConfigUpsertRequest>,
    check<nuvex::protocol_types::CreateScheduleRequest>,
    check<nuvex::protocol_types::CreateSourceRequest>,
    check<nuvex::protocol_types::CustomProviderCreateRequest>,
    check<nuvex::protocol_types::CustomProviderDeleteRequest>,
    check<nuvex::protocol_types::CustomProviderReadRequest>,
    check<nuvex::protocol_types::CustomProviderUpdateRequest>,
    check<nuvex::protocol_types::DecodeRecipeRequest>,
    check<nuvex::protocol_types::DefaultsClearRequest>,
    check<nuvex::protocol_types::DefaultsReadRequest>,
    check<nuvex::protocol_types::DefaultsSaveRequest>,
    check<nuvex::protocol_types::DeleteRecipeRequest>,
    check<nuvex::protocol_types::DeleteScheduleRequest>,
    check<nuvex::protocol_types::DeleteSourceRequest>,
    check<nuvex::protocol_types::DiagnosticsGetRequest>,
    check<nuvex::protocol_types::DictationConfigRequest>,
    check<nuvex::protocol_types::DictationModelCancelRequest>,
    check<nuvex::protocol_types::DictationModelDeleteRequest>,
    check<nuvex::protocol_types::DictationModelDownloadProgressRequest>,
    check<nuvex::protocol_types::DictationModelDownloadRequest>,
    check<nuvex::protocol_types::DictationModelsListRequest>,
    check<nuvex::protocol_types::DictationTranscribeRequest>,
    check<nuvex::protocol_types::EncodeRecipeRequest>,
    check<nuvex::protocol_types::ExportSessionRequest>,
    check<nuvex::protocol_types::ExportSourceRequest>,
    check<nuvex::protocol_types::GetPromptRequest>,
    check<nuvex::protocol_types::GetSessionExtensionsRequest>,
    check<nuvex::protocol_types::GetSessionInfoRequest>,
    check<nuvex::protocol_types::GetToolsRequest>,
    check<nuvex::protocol_types::ImportSessionRequest>,
    check<nuvex::protocol_types::ImportSourcesRequest>,
    check<nuvex::protocol_types::InspectRunningJobRequest>,
    check<nuvex::protocol_types::KillRunningJobRequest>,
    check<nuvex::protocol_types::ListAgentMentionsRequest>,
    check<nuvex::protocol_types::ListPromptsRequest>,
    check<nuvex::protocol_types::ListProvidersRequest>,
    check<nuvex::protocol_types::ListRecipesRequest>,
    check<nuvex::protocol_types::ListScheduleSessionsRequest>,
    check<nuvex::protocol_types::ListSchedulesRequest>,
    check<nuvex::protocol_types::ListSlashCommandsRequest>,
    check<nuvex::protocol_types::ListSourcesRequest>,
    check<nuvex::protocol_types::LiveVoiceAvailabilityRequest>,
    check<nuvex::protocol_types::LiveVoiceStartRequest>,
    check<nuvex::protocol_types::LiveVoiceStopRequest>,
    check<nuvex::protocol_types::LocalInferenceBuiltinChatTemplatesListRequest>,
    check<nuvex::protocol_types::LocalInferenceHuggingFaceRepoVariantsRequest>,
    check<nuvex::protocol_types::LocalInferenceHuggingFaceSearchRequest>,
    check<nuvex::protocol_types::LocalInferenceModelDeleteRequest>,
    check<nuvex::protocol_types::LocalInferenceModelDownloadCancelRequest>,
    check<nuvex::protocol_types::LocalInferenceModelDownloadProgressRequest>,
    check<nuvex::protocol_types::LocalInferenceModelDownloadRequest>,
    check<nuvex::protocol_types::LocalInferenceModelEvictRequest>,
    check<nuvex::protocol_types::LocalInferenceModelSettingsReadRequest>,
    check<nuvex::protocol_types::LocalInferenceModelSettingsUpdateRequest>,
    check<nuvex::protocol_types::LocalInferenceModelsListRequest>,
    check<nuvex::protocol_types::NuvexToolCallRequest>,
    check<nuvex::protocol_types::OnboardingImportApplyRequest>,
    check<nuvex::protocol_types::OnboardingImportScanRequest>,
    check<nuvex::protocol_types::ParseRecipeRequest>,
    check<nuvex::protocol_types::PauseScheduleRequest>,
    check<nuvex::protocol_types::PreferencesReadRequest>,
    check<nuvex::protocol_types::PreferencesSaveRequest>,
    check<nuvex::protocol_types::ProviderCatalogListRequest>,
    check<nuvex::protocol_types::ProviderCatalogTemplateRequest>,
    check<nuvex::protocol_types::ProviderConfigAuthenticateRequest>,
    check<nuvex::protocol_types::ProviderConfigDeleteRequest>,
    check<nuvex::protocol_types::ProviderConfigReadRequest>,
    check<nuvex::protocol_types::ProviderConfigSaveRequest>,
    check<nuvex::protocol_types::ProviderConfigStatusRequest>,
    check<nuvex::protocol_types::ProviderReadinessCheckRequest>,
    check<nuvex::protocol_types::ProviderSecretDeleteRequest>,
    check<nuvex::protocol_types::ProviderSecretsListRequest>,
    check<nuvex::protocol_types::ProviderSetupCatalogListRequest>,
    check<nuvex::protocol_types::ProviderSupportedModelsListRequest>,
    check<nuvex::protocol_types::ReadResourceRequest>,
    check<nuvex::protocol_types::RecipeToYamlRequest>,
    check<nuvex::protocol_types::RefreshProviderInventoryRequest>,
    check<nuvex::protocol_types::RemoveConfigExtensionRequest>,
    check<nuvex::protocol_types::RemoveSessionExtensionRequest>,
    check<nuvex::protocol_types::RenameSessionRequest>,
    check<nuvex::protocol_types::ResetPromptRequest>,
    check<nuvex::protocol_types::RunScheduleNowRequest>,
    check<nuvex::protocol_types::SavePromptRequest>,
    check<nuvex::protocol_types::SaveRecipeRequest>,
    check<nuvex::protocol_types::ScanRecipeRequest>,
    check<nuvex::protocol_types::ScheduleRecipeRequest>,
    check<nuvex::protocol_types::SetConfigExtensionEnabledRequest>,
    check<nuvex::protocol_types::SetRecipeSlashCommandRequest>,
    check<nuvex::protocol_types::SetSessionSystemPromptRequest>,
    check<nuvex::protocol_types::SetToolPermissionsRequest>,
    check<nuvex::protocol_types::SteerSessionRequest>,
    check<nuvex::protocol_types::TruncateSessionConversationRequest>,
    check<nuvex::protocol_types::UnarchiveSessionRequest>,
    check<nuvex::protocol_types::UnpauseScheduleRequest>,
    check<nuvex::protocol_types::UpdateScheduleRequest>,
    check<nuvex::protocol_types::UpdateSessionProjectRequest>,
    check<nuvex::protocol_types::UpdateSourceRequest>,
    check<nuvex::protocol_types::UpdateWorkingDirRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kChecks[data[0] % std::size(kChecks)](text);
  return 0;
}
