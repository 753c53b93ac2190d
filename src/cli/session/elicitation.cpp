#include "cli/session/elicitation.hpp"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/session/cancellable_stdin.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using term::Style;

base::Error io_error(std::errc kind, std::string message) {
  return base::Error::of(std::make_error_code(kind), std::move(message));
}

ElicitationOutcome accept(Json content = Json::object()) { return {ElicitationAction::Accept, std::move(content)}; }
ElicitationOutcome decline() { return {ElicitationAction::Decline, Json::object()}; }
ElicitationOutcome cancel() { return {ElicitationAction::Cancel, Json::object()}; }

const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const Json* array_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

bool is_required(const Json& schema, std::string_view name) {
  if (const Json* required = array_member(schema, "required"))
    for (const auto& item : *required)
      if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
  return false;
}

std::string field_type(const Json& property) {
  const std::string* type = text_member(property, "type");
  return type ? *type : "string";
}

// Text from a server, made safe for one line of the terminal.
std::string line_text(std::string_view text) { return output::sanitize_terminal_line(text); }

std::string field_prompt(std::string_view name, const Json& property) {
  const std::string* description = text_member(property, "description");
  return description ? std::string(name) + " (" + *description + ")" : std::string(name);
}

std::vector<std::string> enum_texts(const Json& property) {
  std::vector<std::string> out;
  if (const Json* values = array_member(property, "enum"))
    for (const auto& value : *values)
      if (value.is_string()) out.push_back(value.get<std::string>());
  return out;
}

std::string default_text(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  return base::to_compact(value);
}

base::Result<void> write_out(std::string_view text) { return term::write_all(STDOUT_FILENO, text); }

std::string paint_out(Style style, std::string_view text) { return term::paint_for(term::Stream::Out, style, text); }

// Pending typed-ahead input must not become the answer to the next prompt.
base::Result<void> discard_pending_input() {
  if (!::isatty(STDIN_FILENO) || ::tcflush(STDIN_FILENO, TCIFLUSH) == 0) return {};
  std::error_code code(errno, std::system_category());
  return std::unexpected(base::Error::of(code, code.message()));
}

// The typed answer; none when the read ended by cancellation or end of input.
base::Result<std::optional<std::string>> read_answer(const base::CancellationToken& token) {
  auto line = [&]() -> base::Result<std::string> {
    // The answer is typed during a reply, whose keys are otherwise not
    // echoed: this one is seen as it is typed.
    term::SilentInput::Pause echoed;
    auto input = NUVEX_TRY(cancellable_stdin::Input::open(token));
    return input.read_line();
  }();
  if (!line && !cancellable_stdin::is_interrupted(line.error())) return std::unexpected(std::move(line).error());
  bool ended = !line || !line->ends_with('\n');
  if (!ended && !base::is_valid_utf8(*line))
    return std::unexpected(io_error(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  if (ended || token.is_cancelled()) {
    NUVEX_TRY(discard_pending_input());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(base::trim_white_space(*line)));
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A 1-based position in a list: digits only, optionally after one "+".
std::optional<std::size_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<ElicitationOutcome> choice_list_path(const Json& schema, const std::string& name, const Json& property,
                                                  std::vector<SelectChoice> choices) {
  std::optional<std::size_t> initial;
  if (const std::string* fallback = text_member(property, "default"))
    for (std::size_t i = 0; i < choices.size() && !initial; ++i)
      if (choices[i].value == *fallback) initial = i;
  if (!initial && !is_required(schema, name)) {
    choices.push_back({std::nullopt, "Skip"});
    initial = choices.size() - 1;
  }
  std::vector<std::string> labels;
  labels.reserve(choices.size());
  for (const auto& choice : choices) labels.push_back(choice.label);
  auto chosen = term::select(field_prompt(name, property), labels, initial.value_or(0));
  if (!chosen) {
    if (term::is_interrupted(chosen.error())) return cancel();
    return std::unexpected(std::move(chosen).error());
  }
  const auto& value = choices[*chosen].value;
  if (!value) return accept();
  return accept(Json{{name, *value}});
}

base::Result<ElicitationOutcome> confirmation_path(std::string_view message) {
  auto answer = term::confirm(message.empty() ? "Approve this action?" : "Approve?", true);
  if (!answer) {
    if (term::is_interrupted(answer.error())) return cancel();
    return std::unexpected(std::move(answer).error());
  }
  return *answer ? accept() : decline();
}

base::Result<void> show_field(const std::string& name, const Json& property, bool required) {
  std::string text;
  if (array_member(property, "enum")) {
    std::string joined;
    for (const auto& value : enum_texts(property)) joined += (joined.empty() ? "" : ", ") + line_text(value);
    text += "  " + paint_out(Style{}.dim(), "Options") + ": " + joined + "\n";
  }
  text += paint_out(Style{}.yellow(), line_text(name));
  if (const std::string* description = text_member(property, "description"))
    text += fmt::format(" {}", paint_out(Style{}.dim(), fmt::format("({})", line_text(*description))));
  if (required) text += paint_out(Style{}.red(), "*");
  if (property.contains("default"))
    text +=
        fmt::format(" {}", paint_out(Style{}.dim(), fmt::format("[{}]", line_text(default_text(property["default"])))));
  text += ": ";
  return write_out(text);
}

base::Result<ElicitationOutcome> form_path(const Json& schema, const Json& properties,
                                           const base::CancellationToken& token) {
  Json content = Json::object();
  for (const auto& [name, property] : properties.items()) {
    if (token.is_cancelled()) return cancel();
    if (field_type(property) == "boolean") {
      bool initial = property.is_object() && property.contains("default") && property["default"].is_boolean() &&
                     property["default"].get<bool>();
      auto answer = term::confirm(line_text(field_prompt(name, property)), initial);
      if (!answer) {
        if (term::is_interrupted(answer.error())) return cancel();
        return std::unexpected(std::move(answer).error());
      }
      content[name] = *answer;
      continue;
    }
    bool required = is_required(schema, name);
    NUVEX_TRY(show_field(name, property, required));
    auto answer = NUVEX_TRY(read_answer(token));
    if (!answer) return cancel();
    if (auto value = parse_value(*answer, property)) {
      content[name] = std::move(*value);
    } else if (required) {
      NUVEX_TRY(write_out(paint_out(Style{}.red(), "Required field '" + line_text(name) + "' is missing") + "\n"));
      return decline();
    }
  }
  NUVEX_TRY(write_out("\n"));
  return accept(std::move(content));
}

}  // namespace

std::optional<std::vector<SelectChoice>> elicitation_choices(const Json& property) {
  if (const Json* options = array_member(property, "oneOf"); options && !options->empty()) {
    std::vector<SelectChoice> out;
    for (const auto& option : *options) {
      const std::string* value = text_member(option, "const");
      if (!value) {
        out.clear();
        break;
      }
      const std::string* title = text_member(option, "title");
      out.push_back({*value, title ? *title : *value});
    }
    if (!out.empty()) return out;
  }
  if (const Json* values = array_member(property, "enum"); values && !values->empty()) {
    std::vector<SelectChoice> out;
    for (const auto& value : *values) {
      if (!value.is_string()) return std::nullopt;
      out.push_back({value.get<std::string>(), value.get<std::string>()});
    }
    return out;
  }
  return std::nullopt;
}

std::optional<Json> parse_value(std::string_view answer, const Json& property) {
  auto some = [](Json value) -> std::optional<Json> {
    if (value.is_null()) return std::nullopt;
    return value;
  };
  if (answer.empty()) {
    if (property.is_object())
      if (auto fallback = property.find("default"); fallback != property.end()) return some(*fallback);
    return std::nullopt;
  }
  if (array_member(property, "enum")) {
    auto values = enum_texts(property);
    for (const auto& value : values)
      if (value == answer) return Json(value);
    if (auto n = parse_position(answer); n && *n >= 1 && *n <= values.size()) return Json(values[*n - 1]);
  }
  std::string type = field_type(property);
  if (type == "number") {
    auto value = parse_number(answer);
    return value ? std::optional<Json>(Json(*value)) : std::nullopt;
  }
  if (type == "integer") {
    auto value = parse_integer(answer);
    return value ? std::optional<Json>(Json(*value)) : std::nullopt;
  }
  return Json(std::string(answer));
}

base::Result<ElicitationOutcome> collect_elicitation_input(std::string_view message, const Json& schema,
                                                           const base::CancellationToken& token) {
  if (token.is_cancelled()) return cancel();
  if (!::isatty(STDIN_FILENO))
    return std::unexpected(io_error(std::errc::not_connected, "elicitation requires an interactive terminal"));
  auto outcome = NUVEX_TRY(collect_elicitation_input_inner(message, schema, token));
  if (token.is_cancelled()) return cancel();
  return outcome;
}

base::Result<ElicitationOutcome> collect_elicitation_input_inner(std::string_view message, const Json& schema,
                                                                 const base::CancellationToken& token) {
  if (!message.empty())
    NUVEX_TRY(write_out(fmt::format("\n{}\n", paint_out(Style{}.cyan(), output::clean_terminal_text(message)))));

  const Json* properties = nullptr;
  if (schema.is_object())
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object() && !it->empty()) properties = &*it;
  if (!properties) return confirmation_path(message);

  if (properties->size() == 1 && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO)) {
    auto field = properties->begin();
    if (auto choices = elicitation_choices(field.value()))
      return choice_list_path(schema, field.key(), field.value(), std::move(*choices));
  }
  return form_path(schema, *properties, token);
}

}  // namespace nuvex::cli
