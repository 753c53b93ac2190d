#pragma once

// The product's own ACP methods, "_nuvex/unstable/" followed by an area and
// an action: one row per method with its request record, its response record
// and the function that answers it. Everything else is derived from the
// rows: the handler declarations below, the lookup table of
// `handle_custom_request` (methods/dispatch.cpp), and the bodies of the
// handlers not built yet.
//
// ROW(state, name, Request, Response, handler):
// - state `real`: the handler has a body of its own (methods/, and
//   turn/steer.cpp); `seam`: it reads its record and answers -32603 with
//   data "'<name>' is not available yet" (methods/dispatch.cpp). Building a
//   handler means turning its row to `real` and writing its body.
// - Request and Response are records of protocol_types (`custom_records::`);
//   `UnreadParams` marks the one method whose params are never read.
//
// A handler runs as a connection task, over the connection's parts:
//   AcpResult<Response> handler(const MethodContext&, SessionTable&, Connection&, Request,
//                               const acp_sdk::ClientConnection&, const base::CancellationToken&);

#include <cstddef>

#include "acp/result_ext.hpp"
#include "acp_sdk/agent_side.hpp"
#include "base/cancellation.hpp"

#include "protocol_types/custom_requests/config.hpp"
#include "protocol_types/custom_requests/dictation.hpp"
#include "protocol_types/custom_requests/empty_response.hpp"
#include "protocol_types/custom_requests/local_inference.hpp"
#include "protocol_types/custom_requests/onboarding.hpp"
#include "protocol_types/custom_requests/providers.hpp"
#include "protocol_types/custom_requests/recipe.hpp"
#include "protocol_types/custom_requests/schedule.hpp"
#include "protocol_types/custom_requests/session.hpp"
#include "protocol_types/custom_requests/sources.hpp"
#include "protocol_types/custom_requests/tools.hpp"

namespace nuvex::acp {

namespace custom_records {
using namespace nuvex::protocol_types;
// The request of a method whose params are dropped unread.
struct UnreadParams {};
}  // namespace custom_records

// clang-format off
#define NUVEX_ACP_CUSTOM_METHODS(ROW) \
  ROW(real, "_nuvex/unstable/session/steer", SteerSessionRequest, SteerSessionResponse, dispatch_steer_session) \
  ROW(real, "_nuvex/unstable/session/live-voice/start", LiveVoiceStartRequest, LiveVoiceStartResponse, dispatch_live_voice_start) \
  ROW(real, "_nuvex/unstable/session/live-voice/stop", LiveVoiceStopRequest, EmptyResponse, dispatch_live_voice_stop) \
  ROW(real, "_nuvex/unstable/session/live-voice/availability", LiveVoiceAvailabilityRequest, LiveVoiceAvailabilityResponse, dispatch_live_voice_availability) \
  ROW(real, "_nuvex/unstable/session/info", GetSessionInfoRequest, GetSessionInfoResponse, dispatch_get_session_info) \
  ROW(real, "_nuvex/unstable/session/rename", RenameSessionRequest, EmptyResponse, dispatch_rename_session) \
  ROW(real, "_nuvex/unstable/session/archive", ArchiveSessionRequest, EmptyResponse, dispatch_archive_session) \
  ROW(real, "_nuvex/unstable/session/unarchive", UnarchiveSessionRequest, EmptyResponse, dispatch_unarchive_session) \
  ROW(real, "_nuvex/unstable/session/export", ExportSessionRequest, ExportSessionResponse, dispatch_export_session) \
  ROW(real, "_nuvex/unstable/session/import", ImportSessionRequest, ImportSessionResponse, dispatch_import_session) \
  ROW(real, "_nuvex/unstable/session/conversation/truncate", TruncateSessionConversationRequest, EmptyResponse, dispatch_truncate_session_conversation) \
  ROW(real, "_nuvex/unstable/session/working-dir/update", UpdateWorkingDirRequest, EmptyResponse, dispatch_update_working_dir) \
  ROW(real, "_nuvex/unstable/session/project/update", UpdateSessionProjectRequest, EmptyResponse, dispatch_update_session_project) \
  ROW(real, "_nuvex/unstable/session/system-prompt/set", SetSessionSystemPromptRequest, EmptyResponse, dispatch_set_session_system_prompt) \
  ROW(real, "_nuvex/unstable/session/extensions/add", AddSessionExtensionRequest, EmptyResponse, dispatch_add_session_extension) \
  ROW(real, "_nuvex/unstable/session/extensions/list", GetSessionExtensionsRequest, GetSessionExtensionsResponse, dispatch_get_session_extensions) \
  ROW(real, "_nuvex/unstable/session/extensions/remove", RemoveSessionExtensionRequest, EmptyResponse, dispatch_remove_session_extension) \
  ROW(real, "_nuvex/unstable/providers/list", ListProvidersRequest, ListProvidersResponse, dispatch_list_providers) \
  ROW(real, "_nuvex/unstable/providers/catalog/list", ProviderCatalogListRequest, ProviderCatalogListResponse, dispatch_list_provider_catalog) \
  ROW(real, "_nuvex/unstable/providers/catalog/template", ProviderCatalogTemplateRequest, ProviderCatalogTemplateResponse, dispatch_get_provider_catalog_template) \
  ROW(real, "_nuvex/unstable/providers/setup/catalog/list", ProviderSetupCatalogListRequest, ProviderSetupCatalogListResponse, dispatch_list_provider_setup_catalog) \
  ROW(real, "_nuvex/unstable/providers/config/read", ProviderConfigReadRequest, ProviderConfigReadResponse, dispatch_read_provider_config) \
  ROW(real, "_nuvex/unstable/providers/config/save", ProviderConfigSaveRequest, ProviderConfigChangeResponse, dispatch_save_provider_config) \
  ROW(real, "_nuvex/unstable/providers/config/authenticate", ProviderConfigAuthenticateRequest, ProviderConfigChangeResponse, dispatch_authenticate_provider_config) \
  ROW(real, "_nuvex/unstable/providers/config/delete", ProviderConfigDeleteRequest, ProviderConfigChangeResponse, dispatch_delete_provider_config) \
  ROW(real, "_nuvex/unstable/providers/config/status", ProviderConfigStatusRequest, ProviderConfigStatusResponse, dispatch_provider_config_status) \
  ROW(real, "_nuvex/unstable/providers/secrets/list", ProviderSecretsListRequest, ProviderSecretsListResponse, dispatch_list_provider_secrets) \
  ROW(real, "_nuvex/unstable/providers/secrets/delete", ProviderSecretDeleteRequest, EmptyResponse, dispatch_delete_provider_secret) \
  ROW(real, "_nuvex/unstable/providers/custom/read", CustomProviderReadRequest, CustomProviderReadResponse, dispatch_read_custom_provider) \
  ROW(real, "_nuvex/unstable/providers/custom/create", CustomProviderCreateRequest, CustomProviderCreateResponse, dispatch_create_custom_provider) \
  ROW(real, "_nuvex/unstable/providers/custom/update", CustomProviderUpdateRequest, CustomProviderUpdateResponse, dispatch_update_custom_provider) \
  ROW(real, "_nuvex/unstable/providers/custom/delete", CustomProviderDeleteRequest, CustomProviderDeleteResponse, dispatch_delete_custom_provider) \
  ROW(real, "_nuvex/unstable/providers/supported-models/list", ProviderSupportedModelsListRequest, ProviderSupportedModelsListResponse, dispatch_list_provider_supported_models) \
  ROW(real, "_nuvex/unstable/providers/readiness/check", ProviderReadinessCheckRequest, ProviderReadinessCheckResponse, dispatch_check_provider_readiness) \
  ROW(real, "_nuvex/unstable/providers/inventory/refresh", RefreshProviderInventoryRequest, RefreshProviderInventoryResponse, dispatch_refresh_provider_inventory) \
  ROW(real, "_nuvex/unstable/providers/canonical-model-info", CanonicalModelInfoRequest, CanonicalModelInfoResponse, dispatch_canonical_model_info) \
  ROW(real, "_nuvex/unstable/config/read", ConfigReadRequest, ConfigReadResponse, dispatch_config_read) \
  ROW(real, "_nuvex/unstable/config/read-all", ConfigReadAllRequest, ConfigReadAllResponse, dispatch_config_read_all) \
  ROW(real, "_nuvex/unstable/config/upsert", ConfigUpsertRequest, EmptyResponse, dispatch_config_upsert) \
  ROW(real, "_nuvex/unstable/config/remove", ConfigRemoveRequest, EmptyResponse, dispatch_config_remove) \
  ROW(real, "_nuvex/unstable/config/extensions/add", AddConfigExtensionRequest, EmptyResponse, dispatch_add_config_extension) \
  ROW(real, "_nuvex/unstable/config/extensions/list", UnreadParams, GetConfigExtensionsResponse, dispatch_get_config_extensions) \
  ROW(real, "_nuvex/unstable/config/extensions/set-enabled", SetConfigExtensionEnabledRequest, EmptyResponse, dispatch_set_config_extension_enabled) \
  ROW(real, "_nuvex/unstable/config/extensions/remove", RemoveConfigExtensionRequest, EmptyResponse, dispatch_remove_config_extension) \
  ROW(real, "_nuvex/unstable/config/prompts/list", ListPromptsRequest, ListPromptsResponse, dispatch_list_prompts) \
  ROW(real, "_nuvex/unstable/config/prompts/get", GetPromptRequest, GetPromptResponse, dispatch_get_prompt) \
  ROW(real, "_nuvex/unstable/config/prompts/save", SavePromptRequest, PromptOperationResponse, dispatch_save_prompt) \
  ROW(real, "_nuvex/unstable/config/prompts/reset", ResetPromptRequest, PromptOperationResponse, dispatch_reset_prompt) \
  ROW(real, "_nuvex/unstable/preferences/read", PreferencesReadRequest, PreferencesReadResponse, dispatch_preferences_read) \
  ROW(real, "_nuvex/unstable/preferences/save", PreferencesSaveRequest, EmptyResponse, dispatch_preferences_save) \
  ROW(real, "_nuvex/unstable/defaults/read", DefaultsReadRequest, DefaultsReadResponse, dispatch_defaults_read) \
  ROW(real, "_nuvex/unstable/defaults/save", DefaultsSaveRequest, DefaultsReadResponse, dispatch_defaults_save) \
  ROW(real, "_nuvex/unstable/defaults/clear", DefaultsClearRequest, DefaultsReadResponse, dispatch_defaults_clear) \
  ROW(real, "_nuvex/unstable/onboarding/import/scan", OnboardingImportScanRequest, OnboardingImportScanResponse, dispatch_onboarding_import_scan) \
  ROW(real, "_nuvex/unstable/onboarding/import/apply", OnboardingImportApplyRequest, OnboardingImportApplyResponse, dispatch_onboarding_import_apply) \
  ROW(real, "_nuvex/unstable/dictation/transcribe", DictationTranscribeRequest, DictationTranscribeResponse, dispatch_dictation_transcribe) \
  ROW(real, "_nuvex/unstable/dictation/config", DictationConfigRequest, DictationConfigResponse, dispatch_dictation_config) \
  ROW(real, "_nuvex/unstable/dictation/models/list", DictationModelsListRequest, DictationModelsListResponse, dispatch_dictation_models_list) \
  ROW(real, "_nuvex/unstable/dictation/models/download", DictationModelDownloadRequest, EmptyResponse, dispatch_dictation_model_download) \
  ROW(real, "_nuvex/unstable/dictation/models/download/progress", DictationModelDownloadProgressRequest, DictationModelDownloadProgressResponse, dispatch_dictation_model_download_progress) \
  ROW(real, "_nuvex/unstable/dictation/models/cancel", DictationModelCancelRequest, EmptyResponse, dispatch_dictation_model_cancel) \
  ROW(real, "_nuvex/unstable/dictation/models/delete", DictationModelDeleteRequest, EmptyResponse, dispatch_dictation_model_delete) \
  ROW(real, "_nuvex/unstable/local-inference/models/list", LocalInferenceModelsListRequest, LocalInferenceModelsListResponse, dispatch_local_inference_models_list) \
  ROW(real, "_nuvex/unstable/local-inference/models/download", LocalInferenceModelDownloadRequest, LocalInferenceModelDownloadResponse, dispatch_local_inference_model_download) \
  ROW(real, "_nuvex/unstable/local-inference/models/download/progress", LocalInferenceModelDownloadProgressRequest, LocalInferenceModelDownloadProgressResponse, dispatch_local_inference_model_download_progress) \
  ROW(real, "_nuvex/unstable/local-inference/models/download/cancel", LocalInferenceModelDownloadCancelRequest, EmptyResponse, dispatch_local_inference_model_download_cancel) \
  ROW(real, "_nuvex/unstable/local-inference/models/delete", LocalInferenceModelDeleteRequest, EmptyResponse, dispatch_local_inference_model_delete) \
  ROW(real, "_nuvex/unstable/local-inference/models/evict", LocalInferenceModelEvictRequest, EmptyResponse, dispatch_local_inference_model_evict) \
  ROW(real, "_nuvex/unstable/local-inference/models/settings/read", LocalInferenceModelSettingsReadRequest, LocalInferenceModelSettingsReadResponse, dispatch_local_inference_model_settings_read) \
  ROW(real, "_nuvex/unstable/local-inference/models/settings/update", LocalInferenceModelSettingsUpdateRequest, LocalInferenceModelSettingsUpdateResponse, dispatch_local_inference_model_settings_update) \
  ROW(real, "_nuvex/unstable/local-inference/huggingface/search", LocalInferenceHuggingFaceSearchRequest, LocalInferenceHuggingFaceSearchResponse, dispatch_local_inference_huggingface_search) \
  ROW(real, "_nuvex/unstable/local-inference/huggingface/repo/variants", LocalInferenceHuggingFaceRepoVariantsRequest, LocalInferenceHuggingFaceRepoVariantsResponse, dispatch_local_inference_huggingface_repo_variants) \
  ROW(real, "_nuvex/unstable/local-inference/chat-templates/builtin/list", LocalInferenceBuiltinChatTemplatesListRequest, LocalInferenceBuiltinChatTemplatesListResponse, dispatch_local_inference_builtin_chat_templates_list) \
  ROW(real, "_nuvex/unstable/tools/list", GetToolsRequest, GetToolsResponse, dispatch_get_tools) \
  ROW(real, "_nuvex/unstable/tools/call", NuvexToolCallRequest, NuvexToolCallResponse, dispatch_call_tool) \
  ROW(real, "_nuvex/unstable/tools/permissions/set", SetToolPermissionsRequest, SetToolPermissionsResponse, dispatch_set_tool_permissions) \
  ROW(real, "_nuvex/unstable/resources/read", ReadResourceRequest, ReadResourceResponse, dispatch_read_resource) \
  ROW(real, "_nuvex/unstable/apps/list", AppsListRequest, AppsListResponse, dispatch_list_apps) \
  ROW(real, "_nuvex/unstable/apps/export", AppsExportRequest, AppsExportResponse, dispatch_export_app) \
  ROW(real, "_nuvex/unstable/apps/import", AppsImportRequest, AppsImportResponse, dispatch_import_app) \
  ROW(real, "_nuvex/unstable/apps/delete", AppsDeleteRequest, AppsDeleteResponse, dispatch_delete_app) \
  ROW(real, "_nuvex/unstable/recipes/list", ListRecipesRequest, ListRecipesResponse, dispatch_list_recipes) \
  ROW(real, "_nuvex/unstable/recipes/save", SaveRecipeRequest, SaveRecipeResponse, dispatch_save_recipe) \
  ROW(real, "_nuvex/unstable/recipes/scan", ScanRecipeRequest, ScanRecipeResponse, dispatch_scan_recipe) \
  ROW(real, "_nuvex/unstable/recipes/parse", ParseRecipeRequest, ParseRecipeResponse, dispatch_parse_recipe) \
  ROW(real, "_nuvex/unstable/recipes/decode", DecodeRecipeRequest, DecodeRecipeResponse, dispatch_decode_recipe) \
  ROW(real, "_nuvex/unstable/recipes/encode", EncodeRecipeRequest, EncodeRecipeResponse, dispatch_encode_recipe) \
  ROW(real, "_nuvex/unstable/recipes/delete", DeleteRecipeRequest, EmptyResponse, dispatch_delete_recipe) \
  ROW(real, "_nuvex/unstable/recipes/to-yaml", RecipeToYamlRequest, RecipeToYamlResponse, dispatch_recipe_to_yaml) \
  ROW(real, "_nuvex/unstable/recipes/schedule", ScheduleRecipeRequest, EmptyResponse, dispatch_schedule_recipe) \
  ROW(real, "_nuvex/unstable/recipes/slash-command", SetRecipeSlashCommandRequest, EmptyResponse, dispatch_set_recipe_slash_command) \
  ROW(real, "_nuvex/unstable/schedules/list", ListSchedulesRequest, ListSchedulesResponse, dispatch_list_schedules) \
  ROW(real, "_nuvex/unstable/schedules/create", CreateScheduleRequest, CreateScheduleResponse, dispatch_create_schedule) \
  ROW(real, "_nuvex/unstable/schedules/update", UpdateScheduleRequest, UpdateScheduleResponse, dispatch_update_schedule) \
  ROW(real, "_nuvex/unstable/schedules/delete", DeleteScheduleRequest, EmptyResponse, dispatch_delete_schedule) \
  ROW(real, "_nuvex/unstable/schedules/pause", PauseScheduleRequest, EmptyResponse, dispatch_pause_schedule) \
  ROW(real, "_nuvex/unstable/schedules/unpause", UnpauseScheduleRequest, EmptyResponse, dispatch_unpause_schedule) \
  ROW(real, "_nuvex/unstable/schedules/run-now", RunScheduleNowRequest, RunScheduleNowResponse, dispatch_run_schedule_now) \
  ROW(real, "_nuvex/unstable/schedules/sessions/list", ListScheduleSessionsRequest, ListScheduleSessionsResponse, dispatch_list_schedule_sessions) \
  ROW(real, "_nuvex/unstable/schedules/running-job/inspect", InspectRunningJobRequest, InspectRunningJobResponse, dispatch_inspect_running_job) \
  ROW(real, "_nuvex/unstable/schedules/running-job/kill", KillRunningJobRequest, KillRunningJobResponse, dispatch_kill_running_job) \
  ROW(real, "_nuvex/unstable/sources/list", ListSourcesRequest, ListSourcesResponse, dispatch_list_sources) \
  ROW(real, "_nuvex/unstable/sources/create", CreateSourceRequest, CreateSourceResponse, dispatch_create_source) \
  ROW(real, "_nuvex/unstable/sources/update", UpdateSourceRequest, UpdateSourceResponse, dispatch_update_source) \
  ROW(real, "_nuvex/unstable/sources/delete", DeleteSourceRequest, EmptyResponse, dispatch_delete_source) \
  ROW(real, "_nuvex/unstable/sources/export", ExportSourceRequest, ExportSourceResponse, dispatch_export_source) \
  ROW(real, "_nuvex/unstable/sources/import", ImportSourcesRequest, ImportSourcesResponse, dispatch_import_sources) \
  ROW(real, "_nuvex/unstable/agent-mentions/list", ListAgentMentionsRequest, ListAgentMentionsResponse, dispatch_list_agent_mentions) \
  ROW(real, "_nuvex/unstable/slash-commands/list", ListSlashCommandsRequest, ListSlashCommandsResponse, dispatch_list_slash_commands) \
  ROW(real, "_nuvex/unstable/diagnostics/get", DiagnosticsGetRequest, DiagnosticsGetResponse, dispatch_get_diagnostics)
// clang-format on

inline constexpr std::size_t kCustomMethodCount = 110;

struct MethodContext;
class SessionTable;
class Connection;

// One handler per row of the method table.
#define NUVEX_DECLARE_CUSTOM_HANDLER(state, name, Request, Response, handler)                             \
  AcpResult<custom_records::Response> handler(                                                            \
      const MethodContext& ctx, SessionTable& table, Connection& client, custom_records::Request request, \
      const acp_sdk::ClientConnection& connection, const base::CancellationToken& token);
NUVEX_ACP_CUSTOM_METHODS(NUVEX_DECLARE_CUSTOM_HANDLER)
#undef NUVEX_DECLARE_CUSTOM_HANDLER

}  // namespace nuvex::acp
