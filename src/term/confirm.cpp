#include "term/confirm.hpp"

#include <optional>

#include "term/style.hpp"

namespace nuvex::term {

using namespace widget_parts;

base::Result<bool> confirm(std::string_view prompt, bool default_yes, WidgetIo io) {
  auto raw = NUVEX_TRY(enter(io));
  // Standard error may be redirected while the keys still come from the
  // terminal: then the question is written once, plainly.
  const bool tty = is_terminal(io.output_fd);
  const bool colour = tty && widget_parts::styled(io.output_fd);
  auto styled = [&](Style style, std::string_view text) { return colour ? paint(style, text) : std::string(text); };
  const std::string question =
      styled(Style{}.bold(), printable(prompt)) + styled(Style{}.dim(), default_yes ? " (Y/n) " : " (y/N) ");
  // A question wider than the window wraps: a redraw starts on its first
  // row, as many rows up as it took when it was last drawn.
  std::size_t drawn = 0;
  auto restart = [&]() -> std::string {
    if (!tty) return {};
    std::string out = up_to_start(drawn) + "\x1b[J";
    drawn = rows_above(display_width(question), terminal_size(io.output_fd).columns);
    return out;
  };
  auto close = [&](std::string_view answer) {
    std::string out = tty ? restart() + question : std::string();
    if (!answer.empty()) out += styled(Style{}.cyan(), answer);
    out += tty ? "\r\n" : "\n";
    (void)write_all(io.output_fd, out);
  };
  NUVEX_TRY(write_all(io.output_fd, restart() + question));
  KeyReader reader(io.input_fd);
  for (;;) {
    bool resized = false;
    auto key = next_key(reader, resized);
    if (!key) {
      close({});
      return std::unexpected(std::move(key).error());
    }
    if (is_ctrl_c(*key)) {
      close({});
      return std::unexpected(interrupted());
    }
    std::optional<bool> answer;
    if (key->code == KeyCode::Enter) answer = default_yes;
    if (key->code == KeyCode::Char && key->modifiers == mods::None) {
      if (key->ch == U'y' || key->ch == U'Y') answer = true;
      if (key->ch == U'n' || key->ch == U'N') answer = false;
    }
    if (answer) {
      close(*answer ? "Yes" : "No");
      return *answer;
    }
    if (resized && tty) NUVEX_TRY(write_all(io.output_fd, restart() + question));
  }
}

}  // namespace nuvex::term
