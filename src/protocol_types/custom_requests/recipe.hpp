#pragma once

// The recipe as a client sees it over the product's own ACP methods, the
// request and response records of those methods, and the records of the
// agent's request asking the user for parameter values. Keys here are the
// field names in snake case, as recipe files write them; only
// `RequestRecipeParams` speaks camel case, like the session records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"
#include "protocol_types/recipe_extension_dto.hpp"

namespace nuvex::protocol_types {

using base::Json;

// "1.0.0": the version of a recipe record that names none.
std::string default_recipe_version();

struct RecipeAuthorDto {
  std::optional<std::string> contact{};
  std::optional<std::string> metadata{};
  bool operator==(const RecipeAuthorDto&) const = default;
};

struct RecipeSettingsDto {
  std::optional<std::string> nuvex_provider{};
  std::optional<std::string> nuvex_model{};
  std::optional<float> temperature{};
  std::optional<std::uint64_t> max_turns{};
  bool operator==(const RecipeSettingsDto&) const = default;
};

struct RecipeResponseDto {
  // The JSON schema of the recipe's final answer.
  std::optional<Json> json_schema{};
  bool operator==(const RecipeResponseDto&) const = default;
};

struct SubRecipeDto {
  std::string name{};
  std::string path{};
  std::optional<std::map<std::string, std::string>> values{};
  bool sequential_when_repeated = false;
  std::optional<std::string> description{};
  bool operator==(const SubRecipeDto&) const = default;
};

enum class RecipeParameterInputTypeDto { String, Number, Boolean, Date, File, Select };
enum class RecipeParameterRequirementDto { Required, Optional, UserPrompt };

struct RecipeParameterDto {
  std::string key{};
  RecipeParameterInputTypeDto input_type = RecipeParameterInputTypeDto::String;
  RecipeParameterRequirementDto requirement = RecipeParameterRequirementDto::Required;
  std::string description{};
  // Written `default`.
  std::optional<std::string> default_value{};
  std::optional<std::vector<std::string>> options{};
  bool operator==(const RecipeParameterDto&) const = default;
};

// Tagged by "type"; "shell" is the one kind.
struct RecipeSuccessCheckDto {
  std::string command{};
  bool operator==(const RecipeSuccessCheckDto&) const = default;
};

struct RecipeRetryConfigDto {
  std::uint32_t max_retries = 0;
  std::vector<RecipeSuccessCheckDto> checks{};
  std::optional<std::string> on_failure{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<std::uint64_t> on_failure_timeout_seconds{};
  bool operator==(const RecipeRetryConfigDto&) const = default;
};

struct RecipeDto {
  std::string version = default_recipe_version();
  std::string title{};
  std::string description{};
  std::optional<std::string> instructions{};
  std::optional<std::string> prompt{};
  // An empty list stays apart from none, in both directions.
  std::optional<std::vector<RecipeExtensionDto>> extensions{};
  std::optional<RecipeSettingsDto> settings{};
  std::optional<std::vector<std::string>> activities{};
  std::optional<RecipeAuthorDto> author{};
  std::optional<std::vector<RecipeParameterDto>> parameters{};
  std::optional<RecipeResponseDto> response{};
  std::optional<std::vector<SubRecipeDto>> sub_recipes{};
  std::optional<RecipeRetryConfigDto> retry{};
  bool operator==(const RecipeDto&) const = default;
};

struct RecipeListEntryDto {
  std::string id{};
  RecipeDto recipe{};
  std::string file_path{};
  std::string last_modified{};
  std::optional<std::string> schedule_cron{};
  std::optional<std::string> slash_command{};
  bool operator==(const RecipeListEntryDto&) const = default;
};

struct ListRecipesRequest {
  bool operator==(const ListRecipesRequest&) const = default;
};
struct SaveRecipeRequest {
  RecipeDto recipe{};
  std::optional<std::string> id{};
  bool operator==(const SaveRecipeRequest&) const = default;
};
struct ScanRecipeRequest {
  RecipeDto recipe{};
  bool operator==(const ScanRecipeRequest&) const = default;
};
struct ParseRecipeRequest {
  // Recipe text, YAML or JSON.
  std::string content{};
  bool operator==(const ParseRecipeRequest&) const = default;
};
struct DecodeRecipeRequest {
  std::string deeplink{};
  bool operator==(const DecodeRecipeRequest&) const = default;
};
struct EncodeRecipeRequest {
  RecipeDto recipe{};
  bool operator==(const EncodeRecipeRequest&) const = default;
};
struct DeleteRecipeRequest {
  std::string id{};
  bool operator==(const DeleteRecipeRequest&) const = default;
};
struct RecipeToYamlRequest {
  RecipeDto recipe{};
  bool operator==(const RecipeToYamlRequest&) const = default;
};
struct ScheduleRecipeRequest {
  std::string id{};
  std::optional<std::string> cron_schedule{};
  bool operator==(const ScheduleRecipeRequest&) const = default;
};
struct SetRecipeSlashCommandRequest {
  std::string id{};
  std::optional<std::string> slash_command{};
  bool operator==(const SetRecipeSlashCommandRequest&) const = default;
};

struct ListRecipesResponse {
  std::vector<RecipeListEntryDto> recipes{};
  bool operator==(const ListRecipesResponse&) const = default;
};
struct SaveRecipeResponse {
  std::string id{};
  std::string file_name{};
  std::string file_path{};
  bool operator==(const SaveRecipeResponse&) const = default;
};
struct ScanRecipeResponse {
  bool has_security_warnings = false;
  bool operator==(const ScanRecipeResponse&) const = default;
};
struct ParseRecipeResponse {
  RecipeDto recipe{};
  bool operator==(const ParseRecipeResponse&) const = default;
};
struct DecodeRecipeResponse {
  RecipeDto recipe{};
  bool operator==(const DecodeRecipeResponse&) const = default;
};
struct EncodeRecipeResponse {
  std::string deeplink{};
  bool operator==(const EncodeRecipeResponse&) const = default;
};
struct RecipeToYamlResponse {
  std::string yaml{};
  bool operator==(const RecipeToYamlResponse&) const = default;
};

// Params of the agent's request "_nuvex/unstable/session/recipe/request-params".
struct RequestRecipeParams {
  std::string session_id{};
  std::vector<RecipeParameterDto> parameters{};
  std::optional<std::string> parameter_scope_id{};
  bool operator==(const RequestRecipeParams&) const = default;
};

inline constexpr std::string_view kRequestRecipeParamsMethod = "_nuvex/unstable/session/recipe/request-params";

enum class RecipeParamsAction { Submit, Cancel };

// The client's answer to `RequestRecipeParams`.
struct RecipeParamsResponse {
  RecipeParamsAction action = RecipeParamsAction::Submit;
  std::map<std::string, std::string> values{};
  bool operator==(const RecipeParamsResponse&) const = default;
};

// Keys in snake case (`RequestRecipeParams` aside), in member order.
NUVEX_WIRE_RECORD(RecipeParameterInputTypeDto);
NUVEX_WIRE_RECORD(RecipeParameterRequirementDto);
NUVEX_WIRE_RECORD(RecipeParamsAction);
// {"type":"shell","command":...}
NUVEX_WIRE_RECORD(RecipeSuccessCheckDto);
NUVEX_WIRE_RECORD(RecipeAuthorDto);
NUVEX_WIRE_RECORD(RecipeSettingsDto);
NUVEX_WIRE_RECORD(RecipeResponseDto);
NUVEX_WIRE_RECORD(SubRecipeDto);
NUVEX_WIRE_RECORD(RecipeParameterDto);
NUVEX_WIRE_RECORD(RecipeRetryConfigDto);
NUVEX_WIRE_RECORD(RecipeDto);
NUVEX_WIRE_RECORD(RecipeListEntryDto);
NUVEX_WIRE_RECORD(ListRecipesRequest);
NUVEX_WIRE_RECORD(SaveRecipeRequest);
NUVEX_WIRE_RECORD(ScanRecipeRequest);
NUVEX_WIRE_RECORD(ParseRecipeRequest);
NUVEX_WIRE_RECORD(DecodeRecipeRequest);
NUVEX_WIRE_RECORD(EncodeRecipeRequest);
NUVEX_WIRE_RECORD(DeleteRecipeRequest);
NUVEX_WIRE_RECORD(RecipeToYamlRequest);
NUVEX_WIRE_RECORD(ScheduleRecipeRequest);
NUVEX_WIRE_RECORD(SetRecipeSlashCommandRequest);
NUVEX_WIRE_RECORD(ListRecipesResponse);
NUVEX_WIRE_RECORD(SaveRecipeResponse);
NUVEX_WIRE_RECORD(ScanRecipeResponse);
NUVEX_WIRE_RECORD(ParseRecipeResponse);
NUVEX_WIRE_RECORD(DecodeRecipeResponse);
NUVEX_WIRE_RECORD(EncodeRecipeResponse);
NUVEX_WIRE_RECORD(RecipeToYamlResponse);
NUVEX_WIRE_RECORD(RequestRecipeParams);
NUVEX_WIRE_RECORD(RecipeParamsResponse);

// The records with "***" in place of what an extension may hold in secret:
// every `envs` value and the credential-like `headers` (Authorization,
// Cookie, names containing key, token or secret), for logs.
Json to_log_json(const RecipeExtensionDto& extension);
Json to_log_json(const RecipeDto& recipe);
Json to_log_json(const RecipeListEntryDto& entry);
Json to_log_json(const SaveRecipeRequest& request);
Json to_log_json(const ScanRecipeRequest& request);
Json to_log_json(const EncodeRecipeRequest& request);
Json to_log_json(const RecipeToYamlRequest& request);
Json to_log_json(const ParseRecipeResponse& response);
Json to_log_json(const DecodeRecipeResponse& response);
Json to_log_json(const ListRecipesResponse& response);

}  // namespace nuvex::protocol_types
