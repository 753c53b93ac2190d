#pragma once

// The one seam between the configuration dialogs and the terminal. Dialogs
// ask through a `Prompter`; the terminal one draws the prompt widgets on
// standard error, and tests hand in a scripted one that answers by prompt
// text, so every dialog runs in process without a terminal.
//
// Threading: a prompter is used by one dialog on one thread at a time; the
// terminal one blocks its caller until the user answers. A cancelled widget
// (Ctrl-C, the input ending) is an error whose cause `term::is_interrupted`
// recognises; a dialog passes it up and writes nothing more.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::cli::configure {

// One row of a list: the code compares `value`, the user sees `label` and,
// beside the focused row, `hint`.
struct SelectItem {
  std::string value;
  std::string label;
  std::string hint;

  bool operator==(const SelectItem&) const = default;
};

struct SelectOptions {
  // The row focused first; none, or a value no row has, focuses the first.
  std::optional<std::string> initial;
  // Typing narrows the rows to those whose label holds the typed text, in
  // any case.
  bool filter = false;
  // Rows shown at once; a longer list scrolls. None: as many as fit.
  std::optional<std::size_t> max_rows;
};

struct MultiSelectOptions {
  std::vector<std::string> initial;  // the values selected at first
  bool required = false;             // an empty selection is refused
  bool filter = false;
  std::optional<std::size_t> max_rows;
};

// Checks an entered text: a message to show under the field, or none.
using Validator = std::function<std::optional<std::string>(std::string_view)>;

struct InputOptions {
  // Shown dimmed in an empty field; never an answer.
  std::string placeholder;
  // Shown in an empty field when there is no placeholder, and taken when
  // the field is submitted empty.
  std::optional<std::string> default_value;
  // An empty answer without a default is refused with "Input required".
  bool required = true;
  Validator validate;
};

struct PasswordOptions {
  // Drawn once per typed character; the text itself is never drawn.
  std::string mask = "\u25aa";
  Validator validate;
};

enum class LogKind : std::uint8_t { Info, Success, Warning, Error, Step };

// A running spinner. `stop` replaces it with a final text (styled by the
// caller); destroying it without `stop` removes it without a text.
class PromptSpinner {
 public:
  virtual ~PromptSpinner() = default;
  virtual void stop(std::string_view text) = 0;
};

class Prompter {
 public:
  virtual ~Prompter() = default;

  // The opening banner and the closing line of a dialog; the texts may
  // carry styles (`term::paint`).
  virtual base::Result<void> intro(std::string_view title) = 0;
  virtual base::Result<void> outro(std::string_view text) = 0;
  virtual base::Result<void> log(LogKind kind, std::string_view text) = 0;

  // The chosen row's value.
  virtual base::Result<std::string> select(std::string_view prompt, const std::vector<SelectItem>& items,
                                           const SelectOptions& options = {}) = 0;
  // The chosen rows' values, in the order of `items`.
  virtual base::Result<std::vector<std::string>> multiselect(std::string_view prompt,
                                                             const std::vector<SelectItem>& items,
                                                             const MultiSelectOptions& options = {}) = 0;
  virtual base::Result<std::string> input(std::string_view prompt, const InputOptions& options = {}) = 0;
  // Masked: the answer is kept in no history and not echoed.
  virtual base::Result<std::string> password(std::string_view prompt, const PasswordOptions& options = {}) = 0;
  virtual base::Result<bool> confirm(std::string_view prompt, bool initial) = 0;

  virtual std::unique_ptr<PromptSpinner> spinner(std::string_view text) = 0;
  virtual base::Result<void> clear_screen() = 0;
};

// The prompter drawing on the terminal (standard input and standard error).
Prompter& terminal_prompter();

}  // namespace nuvex::cli::configure
