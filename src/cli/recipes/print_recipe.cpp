#include "cli/recipes/print_recipe.hpp"

#include "term/terminal_text.hpp"

namespace nuvex::cli::recipes {

namespace {

using term::Stream;
using term::Style;

void out(Stream stream, std::string_view text) { term::write(stream, text); }

std::string styled(Stream stream, Style style, std::string_view text) { return term::paint_for(stream, style, text); }

// A recipe's words and the values given for it come from a file or a link
// someone else wrote: cleaned before they are styled.
std::string shown(std::string_view text) { return term::clean_terminal_text(text); }

}  // namespace

void print_recipe_info(const recipe::Recipe& recipe, const ParameterValues& params) {
  const Stream err = Stream::Err;
  out(err, styled(err, Style{}.green().bold(), "Loading recipe:") + " " +
               styled(err, Style{}.green(), shown(recipe.title)) + "\n");
  out(err, styled(err, Style{}.bold(), "Description:") + " " + shown(recipe.description) + "\n");
  if (!params.empty()) {
    out(err, styled(err, Style{}.bold(), "Parameters used to load this recipe:") + "\n");
    ValueMap values;
    for (const auto& [key, value] : params) values[key] = value;
    print_parameters_with_values(values, err);
  }
  out(err, "\n");
}

void print_recipe_explanation(const recipe::Recipe& recipe) {
  const Stream o = Stream::Out;
  out(o, styled(o, Style{}.green().bold(), "\U0001F50D Loading recipe:") + " " +
             styled(o, Style{}.green(), shown(recipe.title)) + "\n");
  out(o, styled(o, Style{}.bold(), "\U0001F4C4 Description:") + "\n");
  out(o, "   " + shown(recipe.description) + "\n");
  if (recipe.parameters && !recipe.parameters->empty()) {
    out(o, styled(o, Style{}.bold(), "\u2699\uFE0F  Recipe Parameters:") + "\n");
    for (const auto& parameter : *recipe.parameters) {
      std::string line = "   - " + styled(o, Style{}.cyan(), shown(parameter.key)) + " (" +
                         std::string(recipe::to_string(parameter.input_type)) + ", " +
                         std::string(recipe::to_string(parameter.requirement)) + ")";
      if (parameter.default_value) line += " (default: " + shown(*parameter.default_value) + ")";
      line += ": " + shown(parameter.description) + "\n";
      out(o, line);
    }
  }
}

void print_parameters_with_values(const ValueMap& values, Stream stream) {
  for (const auto& [key, value] : values) {
    out(stream, "   " + shown(key) + (key == "recipe_dir" ? " (built-in)" : "") + ": " + shown(value) + "\n");
  }
}

void print_required_parameters_for_template(const ValueMap& values, const std::vector<std::string>& missing) {
  const Stream o = Stream::Out;
  if (!values.empty()) {
    out(o, styled(o, Style{}.bold(), "\U0001F4E5 Parameters used to load this recipe:") + "\n");
    print_parameters_with_values(values, o);
  }
  if (!missing.empty()) {
    out(o,
        styled(o, Style{}.bold(), "\U0001F534 Missing parameters in the command line if you want to run the recipe:") +
            "\n");
    for (const auto& key : missing) out(o, "   - " + shown(key) + "\n");
    out(o, "\U0001F4E9 " +
               styled(o, Style{}.bold(),
                      "Please provide the following parameters in the command line if you want to run the recipe:") +
               "\n");
    out(o, "  " + missing_parameters_command_line(missing) + "\n");
  }
}

std::string missing_parameters_command_line(const std::vector<std::string>& missing) {
  std::string text;
  for (const auto& key : missing) {
    if (!text.empty()) text += ' ';
    text += "--params " + key + "=your_value";
  }
  return text;
}

}  // namespace nuvex::cli::recipes
