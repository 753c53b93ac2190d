#include "protocol_types/custom_requests/tools.hpp"

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kPermissionLevels = codec::choices<ToolPermissionLevel>({
    {"always_allow", ToolPermissionLevel::AlwaysAllow},
    {"ask_before", ToolPermissionLevel::AskBefore},
    {"never_allow", ToolPermissionLevel::NeverAllow},
});

constexpr auto kGetTools =
    codec::record<GetToolsRequest>("GetToolsRequest", codec::required("sessionId", &GetToolsRequest::session_id),
                                   codec::optional("extensionName", &GetToolsRequest::extension_name));
constexpr auto kToolCall = codec::record<NuvexToolCallRequest>(
    "NuvexToolCallRequest", codec::required("sessionId", &NuvexToolCallRequest::session_id),
    codec::required("extensionName", &NuvexToolCallRequest::extension_name),
    codec::required("name", &NuvexToolCallRequest::name),
    codec::optional("arguments", &NuvexToolCallRequest::arguments));
constexpr auto kPermissionEntry = codec::record<ToolPermissionEntry>(
    "ToolPermissionEntry", codec::required("toolName", &ToolPermissionEntry::tool_name),
    codec::required("permission", &ToolPermissionEntry::permission));
constexpr auto kSetPermissions = codec::record<SetToolPermissionsRequest>(
    "SetToolPermissionsRequest", codec::required("toolPermissions", &SetToolPermissionsRequest::tool_permissions));
constexpr auto kReadResource = codec::record<ReadResourceRequest>(
    "ReadResourceRequest", codec::required("sessionId", &ReadResourceRequest::session_id),
    codec::required("uri", &ReadResourceRequest::uri),
    codec::required("extensionName", &ReadResourceRequest::extension_name));
constexpr auto kAppsList =
    codec::record<AppsListRequest>("AppsListRequest", codec::optional("sessionId", &AppsListRequest::session_id));
constexpr auto kAppsExport =
    codec::record<AppsExportRequest>("AppsExportRequest", codec::required("name", &AppsExportRequest::name));
constexpr auto kAppsImport =
    codec::record<AppsImportRequest>("AppsImportRequest", codec::required("html", &AppsImportRequest::html));
constexpr auto kAppsDelete =
    codec::record<AppsDeleteRequest>("AppsDeleteRequest", codec::required("name", &AppsDeleteRequest::name));
constexpr auto kListPrompts = codec::record<ListPromptsRequest>("ListPromptsRequest");
constexpr auto kGetPrompt =
    codec::record<GetPromptRequest>("GetPromptRequest", codec::required("name", &GetPromptRequest::name));
constexpr auto kSavePrompt =
    codec::record<SavePromptRequest>("SavePromptRequest", codec::required("name", &SavePromptRequest::name),
                                     codec::required("content", &SavePromptRequest::content));
constexpr auto kResetPrompt =
    codec::record<ResetPromptRequest>("ResetPromptRequest", codec::required("name", &ResetPromptRequest::name));

constexpr auto kToolListItem =
    codec::record<ToolListItem>("ToolListItem", codec::required("name", &ToolListItem::name),
                                codec::required("description", &ToolListItem::description),
                                codec::required("parameters", &ToolListItem::parameters),
                                codec::optional_null("permission", &ToolListItem::permission),
                                codec::required("inputSchema", &ToolListItem::input_schema),
                                codec::optional("outputSchema", &ToolListItem::output_schema));
constexpr auto kGetToolsResponse =
    codec::record<GetToolsResponse>("GetToolsResponse", codec::required("tools", &GetToolsResponse::tools));
constexpr auto kToolCallResponse = codec::record<NuvexToolCallResponse>(
    "NuvexToolCallResponse", codec::required("content", &NuvexToolCallResponse::content),
    codec::optional("structuredContent", &NuvexToolCallResponse::structured_content),
    codec::required("isError", &NuvexToolCallResponse::is_error),
    codec::optional("_meta", &NuvexToolCallResponse::meta));
constexpr auto kSetPermissionsResponse = codec::record<SetToolPermissionsResponse>("SetToolPermissionsResponse");
constexpr auto kReadResourceResponse = codec::record<ReadResourceResponse>(
    "ReadResourceResponse", codec::required("result", &ReadResourceResponse::result));
constexpr auto kAppsListResponse =
    codec::record<AppsListResponse>("AppsListResponse", codec::required("apps", &AppsListResponse::apps));
constexpr auto kAppsExportResponse =
    codec::record<AppsExportResponse>("AppsExportResponse", codec::required("html", &AppsExportResponse::html));
constexpr auto kAppsImportResponse =
    codec::record<AppsImportResponse>("AppsImportResponse", codec::required("name", &AppsImportResponse::name),
                                      codec::required("message", &AppsImportResponse::message));
constexpr auto kAppsDeleteResponse =
    codec::record<AppsDeleteResponse>("AppsDeleteResponse", codec::required("name", &AppsDeleteResponse::name),
                                      codec::required("message", &AppsDeleteResponse::message));
constexpr auto kPromptTemplateEntry =
    codec::record<PromptTemplateEntry>("PromptTemplateEntry", codec::required("name", &PromptTemplateEntry::name),
                                       codec::required("description", &PromptTemplateEntry::description),
                                       codec::required("defaultContent", &PromptTemplateEntry::default_content),
                                       codec::optional("userContent", &PromptTemplateEntry::user_content),
                                       codec::required("isCustomized", &PromptTemplateEntry::is_customized));
constexpr auto kListPromptsResponse = codec::record<ListPromptsResponse>(
    "ListPromptsResponse", codec::required("prompts", &ListPromptsResponse::prompts));
constexpr auto kGetPromptResponse =
    codec::record<GetPromptResponse>("GetPromptResponse", codec::required("name", &GetPromptResponse::name),
                                     codec::required("content", &GetPromptResponse::content),
                                     codec::required("defaultContent", &GetPromptResponse::default_content),
                                     codec::required("isCustomized", &GetPromptResponse::is_customized));
constexpr auto kPromptOperationResponse = codec::record<PromptOperationResponse>(
    "PromptOperationResponse", codec::required("message", &PromptOperationResponse::message));

}  // namespace

NUVEX_WIRE_CHOICES(ToolPermissionLevel, kPermissionLevels)
NUVEX_WIRE_TABLE(GetToolsRequest, kGetTools)
NUVEX_WIRE_TABLE(NuvexToolCallRequest, kToolCall)
NUVEX_WIRE_TABLE(ToolPermissionEntry, kPermissionEntry)
NUVEX_WIRE_TABLE(SetToolPermissionsRequest, kSetPermissions)
NUVEX_WIRE_TABLE(ReadResourceRequest, kReadResource)
NUVEX_WIRE_TABLE(AppsListRequest, kAppsList)
NUVEX_WIRE_TABLE(AppsExportRequest, kAppsExport)
NUVEX_WIRE_TABLE(AppsImportRequest, kAppsImport)
NUVEX_WIRE_TABLE(AppsDeleteRequest, kAppsDelete)
NUVEX_WIRE_TABLE(ListPromptsRequest, kListPrompts)
NUVEX_WIRE_TABLE(GetPromptRequest, kGetPrompt)
NUVEX_WIRE_TABLE(SavePromptRequest, kSavePrompt)
NUVEX_WIRE_TABLE(ResetPromptRequest, kResetPrompt)
NUVEX_WIRE_TABLE(ToolListItem, kToolListItem)
NUVEX_WIRE_TABLE(GetToolsResponse, kGetToolsResponse)
NUVEX_WIRE_TABLE(NuvexToolCallResponse, kToolCallResponse)
NUVEX_WIRE_TABLE(SetToolPermissionsResponse, kSetPermissionsResponse)
NUVEX_WIRE_TABLE(ReadResourceResponse, kReadResourceResponse)
NUVEX_WIRE_TABLE(AppsListResponse, kAppsListResponse)
NUVEX_WIRE_TABLE(AppsExportResponse, kAppsExportResponse)
NUVEX_WIRE_TABLE(AppsImportResponse, kAppsImportResponse)
NUVEX_WIRE_TABLE(AppsDeleteResponse, kAppsDeleteResponse)
NUVEX_WIRE_TABLE(PromptTemplateEntry, kPromptTemplateEntry)
NUVEX_WIRE_TABLE(ListPromptsResponse, kListPromptsResponse)
NUVEX_WIRE_TABLE(GetPromptResponse, kGetPromptResponse)
NUVEX_WIRE_TABLE(PromptOperationResponse, kPromptOperationResponse)

}  // namespace nuvex::protocol_types
