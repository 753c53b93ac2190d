#pragma once

// "elicitation/create": the agent asks the user to fill in a form (or to
// visit a URL), and "elicitation/complete" says a URL elicitation is done.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

using base::Json;
using base::Result;
using base::Tag;

// "email", "uri", "date", "date-time".
enum class StringFormat { Email, Uri, Date, DateTime };

// One choice of a string or multi-select field: its value and its label.
struct EnumOption {
  std::string const_;  // "const"
  std::string title;
  std::optional<std::string> description;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const EnumOption&) const = default;
};

// Field kinds, tagged by "type": "string", "number", "integer", "boolean",
// "array".
struct StringPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::uint32_t> min_length;  // "minLength"
  std::optional<std::uint32_t> max_length;  // "maxLength"
  std::optional<std::string> pattern;
  std::optional<StringFormat> format;
  std::optional<std::string> default_;            // "default"
  std::optional<std::vector<std::string>> enum_;  // "enum"
  std::optional<std::vector<EnumOption>> one_of;  // "oneOf"
  std::optional<Json> meta;
  bool operator==(const StringPropertySchema&) const = default;
};

struct NumberPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> default_;
  std::optional<Json> meta;
  bool operator==(const NumberPropertySchema&) const = default;
};

struct IntegerPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<std::int64_t> default_;
  std::optional<Json> meta;
  bool operator==(const IntegerPropertySchema&) const = default;
};

struct BooleanPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> default_;
  std::optional<Json> meta;
  bool operator==(const BooleanPropertySchema&) const = default;
};

// The items of a multi-select: plain values ("type": "string", "enum") or
// labelled ones ("anyOf", no "type").
struct StringMultiSelectItems {
  std::vector<std::string> enum_;
  std::optional<Json> meta;
  bool operator==(const StringMultiSelectItems&) const = default;
};
struct TitledMultiSelectItems {
  std::vector<EnumOption> any_of;  // "anyOf"
  std::optional<Json> meta;
  bool operator==(const TitledMultiSelectItems&) const = default;
};
using MultiSelectItems = std::variant<StringMultiSelectItems, TitledMultiSelectItems>;

struct MultiSelectPropertySchema {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::uint64_t> min_items;  // "minItems"
  std::optional<std::uint64_t> max_items;  // "maxItems"
  MultiSelectItems items;
  std::optional<std::vector<std::string>> default_;
  std::optional<Json> meta;
  bool operator==(const MultiSelectPropertySchema&) const = default;
};

using ElicitationPropertySchema = std::variant<StringPropertySchema, NumberPropertySchema, IntegerPropertySchema,
                                               BooleanPropertySchema, MultiSelectPropertySchema>;

// The form; "type" is always "object". Fields keep the order they were given.
struct ElicitationSchema {
  std::optional<std::string> title;
  std::vector<std::pair<std::string, ElicitationPropertySchema>> properties;
  std::optional<std::vector<std::string>> required;
  std::optional<std::string> description;
  std::optional<Json> meta;
  bool operator==(const ElicitationSchema&) const = default;
};

// "mode": "form"
struct ElicitationFormMode {
  ElicitationSchema requested_schema;  // "requestedSchema"
  bool operator==(const ElicitationFormMode&) const = default;
};

// "mode": "url"
struct ElicitationUrlMode {
  std::string elicitation_id;  // "elicitationId"
  std::string url;
  bool operator==(const ElicitationUrlMode&) const = default;
};

// What the elicitation belongs to: a session (and maybe one of its tool
// calls), or a request in flight (a JSON-RPC id: number, string or null).
struct ElicitationSessionScope {
  std::string session_id;                   // "sessionId"
  std::optional<std::string> tool_call_id;  // "toolCallId"
  bool operator==(const ElicitationSessionScope&) const = default;
};
struct ElicitationRequestScope {
  Json request_id;  // "requestId"
  bool operator==(const ElicitationRequestScope&) const = default;
};

using ElicitationMode = std::variant<ElicitationFormMode, ElicitationUrlMode>;
using ElicitationScope = std::variant<ElicitationSessionScope, ElicitationRequestScope>;

// The mode's and the scope's keys sit beside "message".
struct CreateElicitationRequest {
  std::string message;
  ElicitationMode mode;
  ElicitationScope scope;
  std::optional<Json> meta;
  bool operator==(const CreateElicitationRequest&) const = default;
};

// "accept", "decline", "cancel".
enum class ElicitationAction { Accept, Decline, Cancel };

struct CreateElicitationResponse {
  ElicitationAction action = ElicitationAction::Cancel;
  // accept only: the field values (text, integer, number, bool or a list of
  // texts) by field name.
  std::optional<Json> content;
  std::optional<Json> meta;
  bool operator==(const CreateElicitationResponse&) const = default;
};

struct CompleteElicitationNotification {
  std::string elicitation_id;
  std::optional<Json> meta;
  bool operator==(const CompleteElicitationNotification&) const = default;
};

Json to_json(StringFormat v);
Result<StringFormat> from_json(Json& v, Tag<StringFormat>);
Json to_json(ElicitationAction v);
Result<ElicitationAction> from_json(Json& v, Tag<ElicitationAction>);
Json to_json(const EnumOption& v);
Result<EnumOption> from_json(Json& v, Tag<EnumOption>);
Json to_json(const StringPropertySchema& v);
Result<StringPropertySchema> from_json(Json& v, Tag<StringPropertySchema>);
Json to_json(const NumberPropertySchema& v);
Result<NumberPropertySchema> from_json(Json& v, Tag<NumberPropertySchema>);
Json to_json(const IntegerPropertySchema& v);
Result<IntegerPropertySchema> from_json(Json& v, Tag<IntegerPropertySchema>);
Json to_json(const BooleanPropertySchema& v);
Result<BooleanPropertySchema> from_json(Json& v, Tag<BooleanPropertySchema>);
Json to_json(const StringMultiSelectItems& v);
Result<StringMultiSelectItems> from_json(Json& v, Tag<StringMultiSelectItems>);
Json to_json(const TitledMultiSelectItems& v);
Result<TitledMultiSelectItems> from_json(Json& v, Tag<TitledMultiSelectItems>);
Json to_json(const MultiSelectItems& v);
Result<MultiSelectItems> from_json(Json& v, Tag<MultiSelectItems>);
Json to_json(const MultiSelectPropertySchema& v);
Result<MultiSelectPropertySchema> from_json(Json& v, Tag<MultiSelectPropertySchema>);
Json to_json(const ElicitationPropertySchema& v);
Result<ElicitationPropertySchema> from_json(Json& v, Tag<ElicitationPropertySchema>);
Json to_json(const ElicitationSchema& v);
Result<ElicitationSchema> from_json(Json& v, Tag<ElicitationSchema>);
Json to_json(const ElicitationFormMode& v);
Result<ElicitationFormMode> from_json(Json& v, Tag<ElicitationFormMode>);
Json to_json(const ElicitationUrlMode& v);
Result<ElicitationUrlMode> from_json(Json& v, Tag<ElicitationUrlMode>);
Json to_json(const ElicitationMode& v);
Result<ElicitationMode> from_json(Json& v, Tag<ElicitationMode>);
Json to_json(const ElicitationSessionScope& v);
Result<ElicitationSessionScope> from_json(Json& v, Tag<ElicitationSessionScope>);
Json to_json(const ElicitationRequestScope& v);
Result<ElicitationRequestScope> from_json(Json& v, Tag<ElicitationRequestScope>);
Json to_json(const ElicitationScope& v);
Result<ElicitationScope> from_json(Json& v, Tag<ElicitationScope>);
Json to_json(const CreateElicitationRequest& v);
Result<CreateElicitationRequest> from_json(Json& v, Tag<CreateElicitationRequest>);
Json to_json(const CreateElicitationResponse& v);
Result<CreateElicitationResponse> from_json(Json& v, Tag<CreateElicitationResponse>);
Json to_json(const CompleteElicitationNotification& v);
Result<CompleteElicitationNotification> from_json(Json& v, Tag<CompleteElicitationNotification>);

}  // namespace nuvex::acp_sdk
