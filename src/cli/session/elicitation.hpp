#pragma once

// Asking the user in the terminal for the structured input an MCP server
// requested (a message and the JSON Schema of a flat object): a choice list
// for one enumerated field, a yes/no question when there are no fields, and
// otherwise a line-by-line form with type conversion, defaults and required
// fields.
//
// Threading: runs on the reply's thread while the agent waits for the
// answer. The token is tested before each field, between the 50 ms polls of
// the line reader and once more at the end; the select and confirm widgets
// do not watch it, so a cancellation during one takes effect when it returns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::cli {

using conversation::ElicitationAction;

// The answer: `content` (a JSON object, keys in the schema's order) holds
// values only when the action is accept.
struct ElicitationOutcome {
  ElicitationAction action = ElicitationAction::Cancel;
  base::Json content = base::Json::object();
  bool operator==(const ElicitationOutcome&) const = default;
};

// A token already cancelled gives cancel at once; standard input that is not
// a terminal fails ("elicitation requires an interactive terminal", typed
// `std::errc::not_connected`). A cancellation while the user answered gives
// cancel and drops what was collected. Failures are I/O errors carrying
// their `std::error_code`.
base::Result<ElicitationOutcome> collect_elicitation_input(std::string_view message, const base::Json& schema,
                                                           const base::CancellationToken& token);
// The collection itself, without the checks around it.
base::Result<ElicitationOutcome> collect_elicitation_input_inner(std::string_view message, const base::Json& schema,
                                                                 const base::CancellationToken& token);

// One item of a choice list: a value from the schema, or the skip marker
// (no value).
struct SelectChoice {
  std::optional<std::string> value;
  std::string label;
  bool operator==(const SelectChoice&) const = default;
};

// The choice list of a schema property: from "oneOf" (tried first: objects
// with a text "const" and an optional text "title") or else from "enum"
// (texts). All or nothing: one unusable item, or an empty list, gives none.
std::optional<std::vector<SelectChoice>> elicitation_choices(const base::Json& property);

// One typed answer of the form as the property's value: the default for an
// empty answer, an enumerated value by name or by its 1-based number, then
// by type ("number", "integer", anything else as text). None when nothing
// usable was given; a JSON null counts as none.
std::optional<base::Json> parse_value(std::string_view answer, const base::Json& property);

}  // namespace nuvex::cli
