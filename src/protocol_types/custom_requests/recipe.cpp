#include "protocol_types/custom_requests/recipe.hpp"

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/log_form.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kAuthor =
    codec::record<RecipeAuthorDto>("RecipeAuthorDto", codec::optional("contact", &RecipeAuthorDto::contact),
                                   codec::optional("metadata", &RecipeAuthorDto::metadata));

constexpr auto kSettings = codec::record<RecipeSettingsDto>(
    "RecipeSettingsDto", codec::optional("nuvex_provider", &RecipeSettingsDto::nuvex_provider),
    codec::optional("nuvex_model", &RecipeSettingsDto::nuvex_model),
    codec::optional("temperature", &RecipeSettingsDto::temperature),
    codec::optional("max_turns", &RecipeSettingsDto::max_turns));

constexpr auto kResponse = codec::record<RecipeResponseDto>(
    "RecipeResponseDto", codec::optional("json_schema", &RecipeResponseDto::json_schema));

constexpr auto kSubRecipe = codec::record<SubRecipeDto>(
    "SubRecipeDto", codec::required("name", &SubRecipeDto::name), codec::required("path", &SubRecipeDto::path),
    codec::optional("values", &SubRecipeDto::values),
    codec::defaulted("sequential_when_repeated", &SubRecipeDto::sequential_when_repeated),
    codec::optional("description", &SubRecipeDto::description));

constexpr auto kInputTypes = codec::choices<RecipeParameterInputTypeDto>({
    {"string", RecipeParameterInputTypeDto::String},
    {"number", RecipeParameterInputTypeDto::Number},
    {"boolean", RecipeParameterInputTypeDto::Boolean},
    {"date", RecipeParameterInputTypeDto::Date},
    {"file", RecipeParameterInputTypeDto::File},
    {"select", RecipeParameterInputTypeDto::Select},
});

constexpr auto kRequirements = codec::choices<RecipeParameterRequirementDto>({
    {"required", RecipeParameterRequirementDto::Required},
    {"optional", RecipeParameterRequirementDto::Optional},
    {"user_prompt", RecipeParameterRequirementDto::UserPrompt},
});

constexpr auto kParameter =
    codec::record<RecipeParameterDto>("RecipeParameterDto", codec::required("key", &RecipeParameterDto::key),
                                      codec::required("input_type", &RecipeParameterDto::input_type),
                                      codec::required("requirement", &RecipeParameterDto::requirement),
                                      codec::required("description", &RecipeParameterDto::description),
                                      codec::optional("default", &RecipeParameterDto::default_value),
                                      codec::optional("options", &RecipeParameterDto::options));

// The one kind of check; its table is the kind's fields after the tag.
constexpr auto kShellCheck = codec::record<RecipeSuccessCheckDto>(
    "RecipeSuccessCheckDto", codec::required("command", &RecipeSuccessCheckDto::command));

constexpr std::string_view kCheckKinds[] = {"shell"};

constexpr auto kRetry = codec::record<RecipeRetryConfigDto>(
    "RecipeRetryConfigDto", codec::required("max_retries", &RecipeRetryConfigDto::max_retries),
    codec::defaulted("checks", &RecipeRetryConfigDto::checks),
    codec::optional("on_failure", &RecipeRetryConfigDto::on_failure),
    codec::optional("timeout_seconds", &RecipeRetryConfigDto::timeout_seconds),
    codec::optional("on_failure_timeout_seconds", &RecipeRetryConfigDto::on_failure_timeout_seconds));

constexpr auto kRecipe = codec::record<RecipeDto>(
    "RecipeDto", codec::defaulted("version", &RecipeDto::version), codec::required("title", &RecipeDto::title),
    codec::required("description", &RecipeDto::description), codec::optional("instructions", &RecipeDto::instructions),
    codec::optional("prompt", &RecipeDto::prompt), codec::optional("extensions", &RecipeDto::extensions),
    codec::optional("settings", &RecipeDto::settings), codec::optional("activities", &RecipeDto::activities),
    codec::optional("author", &RecipeDto::author), codec::optional("parameters", &RecipeDto::parameters),
    codec::optional("response", &RecipeDto::response), codec::optional("sub_recipes", &RecipeDto::sub_recipes),
    codec::optional("retry", &RecipeDto::retry));

constexpr auto kListEntry =
    codec::record<RecipeListEntryDto>("RecipeListEntryDto", codec::required("id", &RecipeListEntryDto::id),
                                      codec::required("recipe", &RecipeListEntryDto::recipe),
                                      codec::required("file_path", &RecipeListEntryDto::file_path),
                                      codec::required("last_modified", &RecipeListEntryDto::last_modified),
                                      codec::optional("schedule_cron", &RecipeListEntryDto::schedule_cron),
                                      codec::optional("slash_command", &RecipeListEntryDto::slash_command));

constexpr auto kListRecipesRequest = codec::record<ListRecipesRequest>("ListRecipesRequest");
constexpr auto kSaveRecipeRequest =
    codec::record<SaveRecipeRequest>("SaveRecipeRequest", codec::required("recipe", &SaveRecipeRequest::recipe),
                                     codec::optional("id", &SaveRecipeRequest::id));
constexpr auto kScanRecipeRequest =
    codec::record<ScanRecipeRequest>("ScanRecipeRequest", codec::required("recipe", &ScanRecipeRequest::recipe));
constexpr auto kParseRecipeRequest =
    codec::record<ParseRecipeRequest>("ParseRecipeRequest", codec::required("content", &ParseRecipeRequest::content));
constexpr auto kDecodeRecipeRequest = codec::record<DecodeRecipeRequest>(
    "DecodeRecipeRequest", codec::required("deeplink", &DecodeRecipeRequest::deeplink));
constexpr auto kEncodeRecipeRequest =
    codec::record<EncodeRecipeRequest>("EncodeRecipeRequest", codec::required("recipe", &EncodeRecipeRequest::recipe));
constexpr auto kDeleteRecipeRequest =
    codec::record<DeleteRecipeRequest>("DeleteRecipeRequest", codec::required("id", &DeleteRecipeRequest::id));
constexpr auto kRecipeToYamlRequest =
    codec::record<RecipeToYamlRequest>("RecipeToYamlRequest", codec::required("recipe", &RecipeToYamlRequest::recipe));
constexpr auto kScheduleRecipeRequest =
    codec::record<ScheduleRecipeRequest>("ScheduleRecipeRequest", codec::required("id", &ScheduleRecipeRequest::id),
                                         codec::optional("cron_schedule", &ScheduleRecipeRequest::cron_schedule));
constexpr auto kSetRecipeSlashCommandRequest = codec::record<SetRecipeSlashCommandRequest>(
    "SetRecipeSlashCommandRequest", codec::required("id", &SetRecipeSlashCommandRequest::id),
    codec::optional("slash_command", &SetRecipeSlashCommandRequest::slash_command));

constexpr auto kListRecipesResponse = codec::record<ListRecipesResponse>(
    "ListRecipesResponse", codec::required("recipes", &ListRecipesResponse::recipes));
constexpr auto kSaveRecipeResponse =
    codec::record<SaveRecipeResponse>("SaveRecipeResponse", codec::required("id", &SaveRecipeResponse::id),
                                      codec::required("file_name", &SaveRecipeResponse::file_name),
                                      codec::required("file_path", &SaveRecipeResponse::file_path));
constexpr auto kScanRecipeResponse = codec::record<ScanRecipeResponse>(
    "ScanRecipeResponse", codec::required("has_security_warnings", &ScanRecipeResponse::has_security_warnings));
constexpr auto kParseRecipeResponse =
    codec::record<ParseRecipeResponse>("ParseRecipeResponse", codec::required("recipe", &ParseRecipeResponse::recipe));
constexpr auto kDecodeRecipeResponse = codec::record<DecodeRecipeResponse>(
    "DecodeRecipeResponse", codec::required("recipe", &DecodeRecipeResponse::recipe));
constexpr auto kEncodeRecipeResponse = codec::record<EncodeRecipeResponse>(
    "EncodeRecipeResponse", codec::required("deeplink", &EncodeRecipeResponse::deeplink));
constexpr auto kRecipeToYamlResponse =
    codec::record<RecipeToYamlResponse>("RecipeToYamlResponse", codec::required("yaml", &RecipeToYamlResponse::yaml));

constexpr auto kRequestRecipeParams = codec::record<RequestRecipeParams>(
    "RequestRecipeParams", codec::required("sessionId", &RequestRecipeParams::session_id),
    codec::required("parameters", &RequestRecipeParams::parameters),
    codec::optional("parameterScopeId", &RequestRecipeParams::parameter_scope_id));

constexpr auto kParamsActions = codec::choices<RecipeParamsAction>(
    {{"submit", RecipeParamsAction::Submit}, {"cancel", RecipeParamsAction::Cancel}});

constexpr auto kRecipeParamsResponse = codec::record<RecipeParamsResponse>(
    "RecipeParamsResponse", codec::defaulted("action", &RecipeParamsResponse::action),
    codec::defaulted("values", &RecipeParamsResponse::values));

}  // namespace

std::string default_recipe_version() { return "1.0.0"; }

NUVEX_WIRE_CHOICES(RecipeParameterInputTypeDto, kInputTypes)
NUVEX_WIRE_CHOICES(RecipeParameterRequirementDto, kRequirements)
NUVEX_WIRE_CHOICES(RecipeParamsAction, kParamsActions)

// A union of one kind: the tag, then the command.
Json to_json(const RecipeSuccessCheckDto& record) {
  Json out = Json::object();
  out["type"] = kCheckKinds[0];
  out["command"] = record.command;
  return out;
}
base::Result<RecipeSuccessCheckDto> from_json(Json& v, base::Tag<RecipeSuccessCheckDto>) {
  // No second kind to pick, but the tag is checked as every union's is.
  const std::string_view tag = NUVEX_TRY(codec::detail::union_tag(v, "type", "RecipeSuccessCheckDto"));
  if (tag != kCheckKinds[0]) return std::unexpected(base::unknown_variant(tag, kCheckKinds));
  return codec::read(kShellCheck, v);
}

NUVEX_WIRE_TABLE(RecipeAuthorDto, kAuthor)
// A 32-bit temperature is written in its own shortest form.
Json to_json(const RecipeSettingsDto& record) {
  Json out = codec::write(kSettings, record);
  put_f32(out, "temperature", record.temperature);
  return out;
}
base::Result<RecipeSettingsDto> from_json(Json& v, base::Tag<RecipeSettingsDto>) { return codec::read(kSettings, v); }
NUVEX_WIRE_TABLE(RecipeResponseDto, kResponse)
NUVEX_WIRE_TABLE(SubRecipeDto, kSubRecipe)
NUVEX_WIRE_TABLE(RecipeParameterDto, kParameter)
NUVEX_WIRE_TABLE(RecipeRetryConfigDto, kRetry)
NUVEX_WIRE_TABLE(RecipeDto, kRecipe)
NUVEX_WIRE_TABLE(RecipeListEntryDto, kListEntry)
NUVEX_WIRE_TABLE(ListRecipesRequest, kListRecipesRequest)
NUVEX_WIRE_TABLE(SaveRecipeRequest, kSaveRecipeRequest)
NUVEX_WIRE_TABLE(ScanRecipeRequest, kScanRecipeRequest)
NUVEX_WIRE_TABLE(ParseRecipeRequest, kParseRecipeRequest)
NUVEX_WIRE_TABLE(DecodeRecipeRequest, kDecodeRecipeRequest)
NUVEX_WIRE_TABLE(EncodeRecipeRequest, kEncodeRecipeRequest)
NUVEX_WIRE_TABLE(DeleteRecipeRequest, kDeleteRecipeRequest)
NUVEX_WIRE_TABLE(RecipeToYamlRequest, kRecipeToYamlRequest)
NUVEX_WIRE_TABLE(ScheduleRecipeRequest, kScheduleRecipeRequest)
NUVEX_WIRE_TABLE(SetRecipeSlashCommandRequest, kSetRecipeSlashCommandRequest)
NUVEX_WIRE_TABLE(ListRecipesResponse, kListRecipesResponse)
NUVEX_WIRE_TABLE(SaveRecipeResponse, kSaveRecipeResponse)
NUVEX_WIRE_TABLE(ScanRecipeResponse, kScanRecipeResponse)
NUVEX_WIRE_TABLE(ParseRecipeResponse, kParseRecipeResponse)
NUVEX_WIRE_TABLE(DecodeRecipeResponse, kDecodeRecipeResponse)
NUVEX_WIRE_TABLE(EncodeRecipeResponse, kEncodeRecipeResponse)
NUVEX_WIRE_TABLE(RecipeToYamlResponse, kRecipeToYamlResponse)
NUVEX_WIRE_TABLE(RequestRecipeParams, kRequestRecipeParams)
NUVEX_WIRE_TABLE(RecipeParamsResponse, kRecipeParamsResponse)

namespace {

// Every environment value may be a secret; of the headers, those whose names
// say so.
void mask_extension(Json& extension) {
  if (Json* envs = base::find_member(extension, "envs"); envs && envs->is_object()) {
    for (auto& [name, value] : envs->items()) value = kMaskedValue;
  }
  if (Json* headers = base::find_member(extension, "headers")) mask_credential_members(*headers);
}

void mask_recipe(Json& recipe) {
  Json* extensions = base::find_member(recipe, "extensions");
  if (!extensions || !extensions->is_array()) return;
  for (auto& extension : *extensions) mask_extension(extension);
}

template <class R>
Json with_masked_recipe(const R& record) {
  Json out = to_json(record);
  if (Json* recipe = base::find_member(out, "recipe")) mask_recipe(*recipe);
  return out;
}

}  // namespace

Json to_log_json(const RecipeExtensionDto& extension) {
  Json out = to_json(extension);
  mask_extension(out);
  return out;
}
Json to_log_json(const RecipeDto& recipe) {
  Json out = to_json(recipe);
  mask_recipe(out);
  return out;
}
Json to_log_json(const RecipeListEntryDto& entry) { return with_masked_recipe(entry); }
Json to_log_json(const SaveRecipeRequest& request) { return with_masked_recipe(request); }
Json to_log_json(const ScanRecipeRequest& request) { return with_masked_recipe(request); }
Json to_log_json(const EncodeRecipeRequest& request) { return with_masked_recipe(request); }
Json to_log_json(const RecipeToYamlRequest& request) { return with_masked_recipe(request); }
Json to_log_json(const ParseRecipeResponse& response) { return with_masked_recipe(response); }
Json to_log_json(const DecodeRecipeResponse& response) { return with_masked_recipe(response); }
Json to_log_json(const ListRecipesResponse& response) {
  Json out = Json::object();
  out["recipes"] = Json::array();
  for (const auto& entry : response.recipes) out["recipes"].push_back(to_log_json(entry));
  return out;
}

}  // namespace nuvex::protocol_types
