#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "term/widget_io.hpp"

// A one-line text field on the line editor, plain or masked. Enter submits;
// a refused answer shows its reason under the field and the field stays
// open; Ctrl-C cancels with `WidgetError::Interrupted` and the input ending
// is an Io failure.
namespace nuvex::term {

// Checks a submitted text: the reason it is refused, or none.
using FieldValidator = std::function<std::optional<std::string>(std::string_view)>;

struct TextInputOptions {
  // Shown dimmed while the field is empty; never an answer.
  std::string placeholder{};
  // Shown dimmed in an empty field when there is no placeholder; an empty
  // submission takes it, and typing replaces it.
  std::optional<std::string> default_value{};
  // An empty answer without a default is refused with "Input required".
  bool required = true;
  FieldValidator validate{};
  // A secret's field: each character is drawn as the mask (the text never
  // is, nor what the field closes with), and every copy the field held is
  // overwritten once the answer is handed over.
  std::string mask{};
};

// What becomes of a submission: the answer, or the refusal to show.
struct FieldVerdict {
  std::optional<std::string> answer;
  std::string refusal;
};
FieldVerdict judge_field(std::string_view typed, const TextInputOptions& options);

base::Result<std::string> text_input(std::string_view prompt, const TextInputOptions& options = {}, WidgetIo io = {});

// A value the user is asked for by name: a field labelled "Please enter
// <key> (<description>)" whose answer, an empty one too, is what was typed.
base::Result<std::string> prompt_for_value(std::string_view key, std::string_view description, WidgetIo io = {});

}  // namespace nuvex::term
