#pragma once

// The records of the custom methods that list and call a session's tools,
// set tool permissions, read an extension's resource, manage stored apps and
// read or edit the editable prompt templates. What extensions hand over
// (schemas, results, resource contents, app descriptions) is carried as JSON
// unchanged.

#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

using base::Json;

enum class ToolPermissionLevel { AlwaysAllow, AskBefore, NeverAllow };

struct GetToolsRequest {
  std::string session_id{};
  std::optional<std::string> extension_name{};
  bool operator==(const GetToolsRequest&) const = default;
};
struct NuvexToolCallRequest {
  std::string session_id{};
  std::string extension_name{};
  std::string name{};
  // Null when not given.
  Json arguments{};
  bool operator==(const NuvexToolCallRequest&) const = default;
};
struct ToolPermissionEntry {
  std::string tool_name{};
  ToolPermissionLevel permission = ToolPermissionLevel::AskBefore;
  bool operator==(const ToolPermissionEntry&) const = default;
};
struct SetToolPermissionsRequest {
  std::vector<ToolPermissionEntry> tool_permissions{};
  bool operator==(const SetToolPermissionsRequest&) const = default;
};
struct ReadResourceRequest {
  std::string session_id{};
  std::string uri{};
  std::string extension_name{};
  bool operator==(const ReadResourceRequest&) const = default;
};
struct AppsListRequest {
  std::optional<std::string> session_id{};
  bool operator==(const AppsListRequest&) const = default;
};
struct AppsExportRequest {
  std::string name{};
  bool operator==(const AppsExportRequest&) const = default;
};
struct AppsImportRequest {
  std::string html{};
  bool operator==(const AppsImportRequest&) const = default;
};
struct AppsDeleteRequest {
  std::string name{};
  bool operator==(const AppsDeleteRequest&) const = default;
};
struct ListPromptsRequest {
  bool operator==(const ListPromptsRequest&) const = default;
};
struct GetPromptRequest {
  std::string name{};
  bool operator==(const GetPromptRequest&) const = default;
};
struct SavePromptRequest {
  std::string name{};
  // The user's version of the template.
  std::string content{};
  bool operator==(const SavePromptRequest&) const = default;
};
struct ResetPromptRequest {
  std::string name{};
  bool operator==(const ResetPromptRequest&) const = default;
};

struct ToolListItem {
  std::string name{};
  std::string description{};
  // The names of the tool's input parameters.
  std::vector<std::string> parameters{};
  std::optional<ToolPermissionLevel> permission{};
  Json input_schema{};
  std::optional<Json> output_schema{};
  bool operator==(const ToolListItem&) const = default;
};
struct GetToolsResponse {
  std::vector<ToolListItem> tools{};
  bool operator==(const GetToolsResponse&) const = default;
};
struct NuvexToolCallResponse {
  std::vector<Json> content{};
  std::optional<Json> structured_content{};
  bool is_error = false;
  std::optional<Json> meta{};
  bool operator==(const NuvexToolCallResponse&) const = default;
};
struct SetToolPermissionsResponse {
  bool operator==(const SetToolPermissionsResponse&) const = default;
};
struct ReadResourceResponse {
  Json result{};
  bool operator==(const ReadResourceResponse&) const = default;
};
struct AppsListResponse {
  std::vector<Json> apps{};
  bool operator==(const AppsListResponse&) const = default;
};
struct AppsExportResponse {
  std::string html{};
  bool operator==(const AppsExportResponse&) const = default;
};
struct AppsImportResponse {
  std::string name{};
  std::string message{};
  bool operator==(const AppsImportResponse&) const = default;
};
struct AppsDeleteResponse {
  std::string name{};
  std::string message{};
  bool operator==(const AppsDeleteResponse&) const = default;
};
struct PromptTemplateEntry {
  std::string name{};
  std::string description{};
  std::string default_content{};
  std::optional<std::string> user_content{};
  bool is_customized = false;
  bool operator==(const PromptTemplateEntry&) const = default;
};
struct ListPromptsResponse {
  std::vector<PromptTemplateEntry> prompts{};
  bool operator==(const ListPromptsResponse&) const = default;
};
struct GetPromptResponse {
  std::string name{};
  std::string content{};
  std::string default_content{};
  bool is_customized = false;
  bool operator==(const GetPromptResponse&) const = default;
};
struct PromptOperationResponse {
  std::string message{};
  bool operator==(const PromptOperationResponse&) const = default;
};

// Keys in camel case, in member order.
NUVEX_WIRE_RECORD(ToolPermissionLevel);
NUVEX_WIRE_RECORD(GetToolsRequest);
NUVEX_WIRE_RECORD(NuvexToolCallRequest);
NUVEX_WIRE_RECORD(ToolPermissionEntry);
NUVEX_WIRE_RECORD(SetToolPermissionsRequest);
NUVEX_WIRE_RECORD(ReadResourceRequest);
NUVEX_WIRE_RECORD(AppsListRequest);
NUVEX_WIRE_RECORD(AppsExportRequest);
NUVEX_WIRE_RECORD(AppsImportRequest);
NUVEX_WIRE_RECORD(AppsDeleteRequest);
NUVEX_WIRE_RECORD(ListPromptsRequest);
NUVEX_WIRE_RECORD(GetPromptRequest);
NUVEX_WIRE_RECORD(SavePromptRequest);
NUVEX_WIRE_RECORD(ResetPromptRequest);
NUVEX_WIRE_RECORD(ToolListItem);
NUVEX_WIRE_RECORD(GetToolsResponse);
NUVEX_WIRE_RECORD(NuvexToolCallResponse);
NUVEX_WIRE_RECORD(SetToolPermissionsResponse);
NUVEX_WIRE_RECORD(ReadResourceResponse);
NUVEX_WIRE_RECORD(AppsListResponse);
NUVEX_WIRE_RECORD(AppsExportResponse);
NUVEX_WIRE_RECORD(AppsImportResponse);
NUVEX_WIRE_RECORD(AppsDeleteResponse);
NUVEX_WIRE_RECORD(PromptTemplateEntry);
NUVEX_WIRE_RECORD(ListPromptsResponse);
NUVEX_WIRE_RECORD(GetPromptResponse);
NUVEX_WIRE_RECORD(PromptOperationResponse);

}  // namespace nuvex::protocol_types
