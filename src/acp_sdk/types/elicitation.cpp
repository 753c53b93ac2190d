#include "acp_sdk/types/elicitation.hpp"

#include "acp_sdk/types/tagging.hpp"
#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kFormats = codec::choices<StringFormat>({{"email", StringFormat::Email},
                                                        {"uri", StringFormat::Uri},
                                                        {"date", StringFormat::Date},
                                                        {"date-time", StringFormat::DateTime}});

constexpr auto kActions = codec::choices<ElicitationAction>({{"accept", ElicitationAction::Accept},
                                                             {"decline", ElicitationAction::Decline},
                                                             {"cancel", ElicitationAction::Cancel}});

constexpr auto kEnumOption = codec::record<EnumOption>(
    "EnumOption", codec::required("const", &EnumOption::const_), codec::required("title", &EnumOption::title),
    codec::optional("description", &EnumOption::description), codec::optional("_meta", &EnumOption::meta));

constexpr auto kString = codec::record<StringPropertySchema>(
    "StringPropertySchema", codec::optional("title", &StringPropertySchema::title),
    codec::optional("description", &StringPropertySchema::description),
    codec::optional("minLength", &StringPropertySchema::min_length),
    codec::optional("maxLength", &StringPropertySchema::max_length),
    codec::optional("pattern", &StringPropertySchema::pattern),
    codec::optional("format", &StringPropertySchema::format),
    codec::optional("default", &StringPropertySchema::default_), codec::optional("enum", &StringPropertySchema::enum_),
    codec::optional("oneOf", &StringPropertySchema::one_of), codec::optional("_meta", &StringPropertySchema::meta));

constexpr auto kNumber = codec::record<NumberPropertySchema>(
    "NumberPropertySchema", codec::optional("title", &NumberPropertySchema::title),
    codec::optional("description", &NumberPropertySchema::description),
    codec::optional("minimum", &NumberPropertySchema::minimum),
    codec::optional("maximum", &NumberPropertySchema::maximum),
    codec::optional("default", &NumberPropertySchema::default_), codec::optional("_meta", &NumberPropertySchema::meta));

constexpr auto kInteger = codec::record<IntegerPropertySchema>(
    "IntegerPropertySchema", codec::optional("title", &IntegerPropertySchema::title),
    codec::optional("description", &IntegerPropertySchema::description),
    codec::optional("minimum", &IntegerPropertySchema::minimum),
    codec::optional("maximum", &IntegerPropertySchema::maximum),
    codec::optional("default", &IntegerPropertySchema::default_),
    codec::optional("_meta", &IntegerPropertySchema::meta));

constexpr auto kBoolean = codec::record<BooleanPropertySchema>(
    "BooleanPropertySchema", codec::optional("title", &BooleanPropertySchema::title),
    codec::optional("description", &BooleanPropertySchema::description),
    codec::optional("default", &BooleanPropertySchema::default_),
    codec::optional("_meta", &BooleanPropertySchema::meta));

constexpr auto kStringItems = codec::record<StringMultiSelectItems>(
    "StringMultiSelectItems", codec::required("enum", &StringMultiSelectItems::enum_),
    codec::optional("_meta", &StringMultiSelectItems::meta));

constexpr auto kTitledItems = codec::record<TitledMultiSelectItems>(
    "TitledMultiSelectItems", codec::required("anyOf", &TitledMultiSelectItems::any_of),
    codec::optional("_meta", &TitledMultiSelectItems::meta));

constexpr auto kMultiSelect = codec::record<MultiSelectPropertySchema>(
    "MultiSelectPropertySchema", codec::optional("title", &MultiSelectPropertySchema::title),
    codec::optional("description", &MultiSelectPropertySchema::description),
    codec::optional("minItems", &MultiSelectPropertySchema::min_items),
    codec::optional("maxItems", &MultiSelectPropertySchema::max_items),
    codec::required("items", &MultiSelectPropertySchema::items),
    codec::optional("default", &MultiSelectPropertySchema::default_),
    codec::optional("_meta", &MultiSelectPropertySchema::meta));

}  // namespace

Json to_json(StringFormat v) { return codec::write_choice(kFormats, v); }
Result<StringFormat> from_json(Json& v, Tag<StringFormat>) { return codec::read_choice(kFormats, v); }
Json to_json(ElicitationAction v) { return codec::write_choice(kActions, v); }
Result<ElicitationAction> from_json(Json& v, Tag<ElicitationAction>) { return codec::read_choice(kActions, v); }
Json to_json(const EnumOption& v) { return codec::write(kEnumOption, v); }
Result<EnumOption> from_json(Json& v, Tag<EnumOption>) { return codec::read(kEnumOption, v); }
Json to_json(const StringPropertySchema& v) { return codec::write(kString, v); }
Result<StringPropertySchema> from_json(Json& v, Tag<StringPropertySchema>) { return codec::read(kString, v); }
Json to_json(const NumberPropertySchema& v) { return codec::write(kNumber, v); }
Result<NumberPropertySchema> from_json(Json& v, Tag<NumberPropertySchema>) { return codec::read(kNumber, v); }
Json to_json(const IntegerPropertySchema& v) { return codec::write(kInteger, v); }
Result<IntegerPropertySchema> from_json(Json& v, Tag<IntegerPropertySchema>) { return codec::read(kInteger, v); }
Json to_json(const BooleanPropertySchema& v) { return codec::write(kBoolean, v); }
Result<BooleanPropertySchema> from_json(Json& v, Tag<BooleanPropertySchema>) { return codec::read(kBoolean, v); }
Json to_json(const StringMultiSelectItems& v) { return codec::write(kStringItems, v); }
Result<StringMultiSelectItems> from_json(Json& v, Tag<StringMultiSelectItems>) { return codec::read(kStringItems, v); }
Json to_json(const TitledMultiSelectItems& v) { return codec::write(kTitledItems, v); }
Result<TitledMultiSelectItems> from_json(Json& v, Tag<TitledMultiSelectItems>) { return codec::read(kTitledItems, v); }

Json to_json(const MultiSelectItems& v) {
  if (const auto* plain = std::get_if<StringMultiSelectItems>(&v))
    return detail::with_tag("type", "string", codec::write(kStringItems, *plain));
  return codec::write(kTitledItems, std::get<TitledMultiSelectItems>(v));
}

// Labelled items come as "anyOf" without a "type"; plain ones as "enum".
Result<MultiSelectItems> from_json(Json& v, Tag<MultiSelectItems>) {
  if (v.is_object() && base::find_member(v, "anyOf") && !base::find_member(v, "type"))
    return MultiSelectItems(NUVEX_TRY(codec::read(kTitledItems, v)));
  return MultiSelectItems(NUVEX_TRY(codec::read(kStringItems, v)));
}

Json to_json(const MultiSelectPropertySchema& v) { return codec::write(kMultiSelect, v); }
Result<MultiSelectPropertySchema> from_json(Json& v, Tag<MultiSelectPropertySchema>) {
  return codec::read(kMultiSelect, v);
}

namespace {
constexpr auto kProperties = codec::tagged<ElicitationPropertySchema>(
    "type", "ElicitationPropertySchema", codec::alternative<StringPropertySchema>("string"),
    codec::alternative<NumberPropertySchema>("number"), codec::alternative<IntegerPropertySchema>("integer"),
    codec::alternative<BooleanPropertySchema>("boolean"), codec::alternative<MultiSelectPropertySchema>("array"));

// The schema's members other than its fields, which keep their order by hand.
struct SchemaHead {
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> required;
  std::optional<std::string> description;
  std::optional<Json> meta;
};
constexpr auto kSchemaHead = codec::record<SchemaHead>(
    "ElicitationSchema", codec::optional("title", &SchemaHead::title),
    codec::optional("required", &SchemaHead::required), codec::optional("description", &SchemaHead::description),
    codec::optional("_meta", &SchemaHead::meta));
}  // namespace

Json to_json(const ElicitationPropertySchema& v) { return codec::write_union(kProperties, v); }
Result<ElicitationPropertySchema> from_json(Json& v, Tag<ElicitationPropertySchema>) {
  return codec::read_union(kProperties, v);
}

Json to_json(const ElicitationSchema& v) {
  Json properties = Json::object();
  for (const auto& [name, field] : v.properties) properties[name] = to_json(field);
  Json out = Json::object();
  out["type"] = "object";
  if (v.title) out["title"] = *v.title;
  out["properties"] = std::move(properties);
  if (v.required) out["required"] = *v.required;
  if (v.description) out["description"] = *v.description;
  if (v.meta) out["_meta"] = *v.meta;
  return out;
}

Result<ElicitationSchema> from_json(Json& v, Tag<ElicitationSchema>) {
  if (!v.is_object()) return std::unexpected(codec::not_a_struct(v, "ElicitationSchema"));
  if (Json* type = base::present(base::find_member(v, "type")); type && *type != "object") {
    if (!type->is_string()) return std::unexpected(base::invalid_type(*type, "a string"));
    return std::unexpected(base::unknown_variant(type->get_ref<const std::string&>(), {"object"}));
  }
  auto head = NUVEX_TRY(codec::read(kSchemaHead, v));
  ElicitationSchema out{
      std::move(head.title), {}, std::move(head.required), std::move(head.description), std::move(head.meta)};
  if (Json* properties = base::present(base::find_member(v, "properties"))) {
    if (!properties->is_object()) return std::unexpected(base::invalid_type(*properties, "a map"));
    for (auto& [name, field] : properties->get_ref<Json::object_t&>())
      out.properties.emplace_back(name, NUVEX_TRY(from_json(field, Tag<ElicitationPropertySchema>{})));
  }
  return out;
}

namespace {

constexpr auto kFormMode = codec::record<ElicitationFormMode>(
    "ElicitationFormMode", codec::required("requestedSchema", &ElicitationFormMode::requested_schema));

constexpr auto kUrlMode = codec::record<ElicitationUrlMode>(
    "ElicitationUrlMode", codec::required("elicitationId", &ElicitationUrlMode::elicitation_id),
    codec::required("url", &ElicitationUrlMode::url));

constexpr auto kModes =
    codec::tagged<ElicitationMode>("mode", "ElicitationMode", codec::alternative<ElicitationFormMode>("form"),
                                   codec::alternative<ElicitationUrlMode>("url"));

constexpr auto kSessionScope = codec::record<ElicitationSessionScope>(
    "ElicitationSessionScope", codec::required("sessionId", &ElicitationSessionScope::session_id),
    codec::optional("toolCallId", &ElicitationSessionScope::tool_call_id));

constexpr auto kRequest = codec::record<CreateElicitationRequest>(
    "CreateElicitationRequest", codec::required("message", &CreateElicitationRequest::message),
    codec::flatten(&CreateElicitationRequest::mode), codec::flatten(&CreateElicitationRequest::scope),
    codec::optional("_meta", &CreateElicitationRequest::meta));

constexpr auto kResponse = codec::record<CreateElicitationResponse>(
    "CreateElicitationResponse", codec::required("action", &CreateElicitationResponse::action),
    codec::optional("content", &CreateElicitationResponse::content),
    codec::optional("_meta", &CreateElicitationResponse::meta));

constexpr auto kComplete = codec::record<CompleteElicitationNotification>(
    "CompleteElicitationNotification",
    codec::required("elicitationId", &CompleteElicitationNotification::elicitation_id),
    codec::optional("_meta", &CompleteElicitationNotification::meta));

}  // namespace

Json to_json(const ElicitationFormMode& v) { return codec::write(kFormMode, v); }
Result<ElicitationFormMode> from_json(Json& v, Tag<ElicitationFormMode>) { return codec::read(kFormMode, v); }
Json to_json(const ElicitationUrlMode& v) { return codec::write(kUrlMode, v); }
Result<ElicitationUrlMode> from_json(Json& v, Tag<ElicitationUrlMode>) { return codec::read(kUrlMode, v); }
Json to_json(const ElicitationMode& v) { return codec::write_union(kModes, v); }
Result<ElicitationMode> from_json(Json& v, Tag<ElicitationMode>) { return codec::read_union(kModes, v); }
Json to_json(const ElicitationSessionScope& v) { return codec::write(kSessionScope, v); }
Result<ElicitationSessionScope> from_json(Json& v, Tag<ElicitationSessionScope>) {
  return codec::read(kSessionScope, v);
}

// The request id is any JSON-RPC id, null included, so it is kept as given.
Json to_json(const ElicitationRequestScope& v) {
  Json out = Json::object();
  out["requestId"] = v.request_id;
  return out;
}
Result<ElicitationRequestScope> from_json(Json& v, Tag<ElicitationRequestScope>) {
  Json* id = v.is_object() ? base::find_member(v, "requestId") : nullptr;
  if (id == nullptr) return std::unexpected(base::missing_field("requestId"));
  if (!id->is_null() && !id->is_string() && !id->is_number_integer())
    return std::unexpected(base::invalid_type(*id, "a request id"));
  return ElicitationRequestScope{*id};
}

Json to_json(const ElicitationScope& v) {
  return std::visit([](const auto& scope) { return to_json(scope); }, v);
}

// A "requestId" names a request scope; otherwise it is a session's.
Result<ElicitationScope> from_json(Json& v, Tag<ElicitationScope>) {
  if (v.is_object() && base::find_member(v, "requestId"))
    return ElicitationScope(NUVEX_TRY(from_json(v, Tag<ElicitationRequestScope>{})));
  return ElicitationScope(NUVEX_TRY(codec::read(kSessionScope, v)));
}

Json to_json(const CreateElicitationRequest& v) { return codec::write(kRequest, v); }
Result<CreateElicitationRequest> from_json(Json& v, Tag<CreateElicitationRequest>) { return codec::read(kRequest, v); }
Json to_json(const CreateElicitationResponse& v) { return codec::write(kResponse, v); }
Result<CreateElicitationResponse> from_json(Json& v, Tag<CreateElicitationResponse>) {
  return codec::read(kResponse, v);
}
Json to_json(const CompleteElicitationNotification& v) { return codec::write(kComplete, v); }
Result<CompleteElicitationNotification> from_json(Json& v, Tag<CompleteElicitationNotification>) {
  return codec::read(kComplete, v);
}

}  // namespace nuvex::acp_sdk
