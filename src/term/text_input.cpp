#include "term/text_input.hpp"

#include "base/wipe.hpp"
#include "term/line_editor.hpp"
#include "term/style.hpp"

namespace nuvex::term {

using namespace widget_parts;

FieldVerdict judge_field(std::string_view typed, const TextInputOptions& options) {
  // Views, not copies, until the answer stands: a masked field's text is
  // copied once, into the answer.
  std::string_view text = typed.empty() && options.default_value ? std::string_view(*options.default_value) : typed;
  if (text.empty() && options.required) return {std::nullopt, "Input required"};
  if (options.validate) {
    if (auto refusal = options.validate(text)) return {std::nullopt, std::move(*refusal)};
  }
  return {std::string(text), {}};
}

base::Result<std::string> text_input(std::string_view prompt, const TextInputOptions& options, WidgetIo io) {
  if (!is_terminal(io.input_fd)) return std::unexpected(failure(WidgetError::Kind::NotATerminal, "not a terminal"));
  const bool masked = !options.mask.empty();
  // The editor draws on the input terminal when the output is no terminal.
  const int draw_fd = is_terminal(io.output_fd) ? io.output_fd : io.input_fd;
  const bool colour = styled(io.output_fd);
  auto paint_if = [&](Style style, std::string_view text) { return colour ? paint(style, text) : std::string(text); };

  EditorOptions editor_options;
  editor_options.input_fd = io.input_fd;
  editor_options.output_fd = io.output_fd;
  editor_options.mask = printable(options.mask);
  LineEditor editor(editor_options);

  // A placeholder is never an answer, so it is the one shown when both are
  // given: the default would read as if it were typed.
  const std::string empty_text =
      printable(!options.placeholder.empty() ? options.placeholder : options.default_value.value_or(""));
  editor.set_hinter([&](std::string_view line, std::size_t) -> std::optional<std::string> {
    if (!line.empty() || empty_text.empty()) return std::nullopt;
    return empty_text;
  });
  editor.set_hint_highlighter([&](std::string_view hint) { return paint_if(Style{}.dim(), hint); });

  std::string refusal;
  std::optional<std::string> answer;
  editor.set_footer([&]() { return refusal.empty() ? std::string() : paint_if(Style{}.yellow(), printable(refusal)); });
  // Any key the user types next takes the refusal away.
  editor.set_event_hook([&](const Key&, const EditorContext&) {
    refusal.clear();
    return KeyAction::default_action();
  });
  auto submit = [&](const Key&, const EditorContext& context) {
    FieldVerdict verdict = judge_field(context.line, options);
    if (verdict.answer) {
      answer = std::move(verdict.answer);
      return KeyAction::accept();
    }
    refusal = std::move(verdict.refusal);
    return KeyAction::repaint();
  };
  editor.bind(Key::of(KeyCode::Enter), submit);
  editor.bind(Key::ctrl('j'), submit);
  // The field is one line: pasted line breaks are dropped.
  editor.set_paste_hook([](std::string_view pasted) {
    std::string out;
    for (char c : pasted)
      if (c != '\n') out += c;
    return out;
  });

  const std::string shown_prompt = paint_if(Style{}.bold(), printable(prompt)) + " ";
  auto read = editor.read_line(shown_prompt);
  if (!read) return std::unexpected(failure(WidgetError::Kind::Io, read.error().message()));
  const bool typed_nothing = read->line.empty();
  if (masked) base::wipe(read->line);
  switch (read->status) {
    case ReadStatus::Interrupted: return std::unexpected(interrupted());
    case ReadStatus::EndOfInput: return std::unexpected(failure(WidgetError::Kind::Io, "unexpected end of input"));
    case ReadStatus::Line: break;
  }
  if (!answer) return std::unexpected(failure(WidgetError::Kind::Io, "the field closed without an answer"));
  if (typed_nothing && !answer->empty() && !masked) {
    // The field closed empty and took its default: the closing line shows
    // the answer, as if it had been typed.
    const std::size_t rows = rows_above(display_width(shown_prompt), terminal_size(draw_fd).columns) + 1;
    (void)write_all(
        draw_fd, up_to_start(rows) + "\x1b[J" + shown_prompt + paint_if(Style{}.cyan(), printable(*answer)) + "\r\n");
  }
  return std::move(*answer);
}

base::Result<std::string> prompt_for_value(std::string_view key, std::string_view description, WidgetIo io) {
  TextInputOptions options;
  options.required = false;
  return text_input("Please enter " + std::string(key) + " (" + std::string(description) + ")", options, io);
}

}  // namespace nuvex::term
