// Runs one prompt widget on its terminal and prints the answer on standard
// output (the widget draws on standard error), so that tests can watch the
// screen in tmux and read the answer apart from the drawing.
//
//   widget_driver select PROMPT [--initial V] [--filter] [--max-rows N] ROW...
//   widget_driver multiselect PROMPT [--initial V,V] [--required] [--filter] [--max-rows N] ROW...
//   widget_driver input PROMPT [--placeholder T] [--default T] [--optional] [--min-length N]
//   widget_driver password PROMPT [--min-length N]
//   widget_driver notes
//
// A ROW is "value|label|hint" (the hint may be left out). --min-length
// refuses shorter answers with "At least N characters". Prints "answer:" and
// the answer (several values joined by ","); status 0, 1 after Ctrl-C
// ("interrupted"), 2 on other failures ("error:" and the message).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"
#include "term/widgets.hpp"

using namespace nuvex;

namespace {

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto end = text.find(by, pos);
    out.emplace_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

term::Choice row(std::string_view spec) {
  auto parts = split(spec, '|');
  parts.resize(3);
  return {parts[0], parts[1], parts[2]};
}

int finish(const base::Result<std::string>& answer) {
  if (answer) {
    std::printf("answer:%s\n", answer->c_str());
    return 0;
  }
  if (term::is_interrupted(answer.error())) {
    std::printf("interrupted\n");
    return 1;
  }
  std::printf("error:%s\n", answer.error().message().c_str());
  return 2;
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: widget_driver select|multiselect|input|password|notes ...\n");
    return 64;
  }
  const std::string kind = args[0];
  if (kind == "notes") {
    (void)term::intro(term::paint(term::Style{}.black().on(term::Color::Cyan), " nuvex-configure "));
    (void)term::note(term::NoteKind::Info, "an info line\nand its second line");
    (void)term::note(term::NoteKind::Success, "a success line");
    (void)term::note(term::NoteKind::Warning, "a warning line");
    (void)term::note(term::NoteKind::Error, "an error line");
    (void)term::note(term::NoteKind::Step, "a step line");
    term::StatusSpinner spinner("fetching");
    spinner.stop("fetched");
    (void)term::outro("all done");
    return 0;
  }
  if (args.size() < 2) return 64;
  const std::string prompt = args[1];
  std::vector<term::Choice> rows;
  std::optional<std::string> initial, placeholder, default_value;
  std::optional<std::size_t> max_rows, min_length;
  bool filter = false, required = false, optional = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& { return args.at(++i); };
    if (a == "--initial") {
      initial = value();
    } else if (a == "--filter") {
      filter = true;
    } else if (a == "--required") {
      required = true;
    } else if (a == "--optional") {
      optional = true;
    } else if (a == "--max-rows") {
      max_rows = std::stoul(value());
    } else if (a == "--placeholder") {
      placeholder = value();
    } else if (a == "--default") {
      default_value = value();
    } else if (a == "--min-length") {
      min_length = std::stoul(value());
    } else {
      rows.push_back(row(a));
    }
  }
  term::FieldValidator validate;
  if (min_length) {
    validate = [n = *min_length](std::string_view text) -> std::optional<std::string> {
      if (text.size() >= n) return std::nullopt;
      return "At least " + std::to_string(n) + " characters";
    };
  }
  if (kind == "select") return finish(term::select(prompt, rows, term::SelectOptions{initial, filter, max_rows}));
  if (kind == "multiselect") {
    term::MultiSelectOptions options;
    if (initial) options.initial = split(*initial, ',');
    options.required = required;
    options.filter = filter;
    options.max_rows = max_rows;
    auto chosen = term::multiselect(prompt, rows, options);
    if (!chosen) return finish(std::unexpected(chosen.error()));
    return finish(joined(*chosen));
  }
  if (kind == "input" || kind == "password") {
    term::TextInputOptions options;
    options.placeholder = placeholder.value_or("");
    options.default_value = default_value;
    options.required = kind == "input" && !optional;
    options.validate = validate;
    if (kind == "password") options.mask = "\u25aa";
    return finish(term::text_input(prompt, options));
  }
  std::fprintf(stderr, "unknown widget %s\n", kind.c_str());
  return 64;
}
