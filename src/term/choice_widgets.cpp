#include "term/choice_widgets.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "term/style.hpp"

namespace nuvex::term {

namespace {

using namespace widget_parts;

char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

struct ListLook {
  std::vector<char32_t> keys;  // a key per row shown before its label
  bool multiple = false;
  bool filter = false;
};

// Draws the list and reads keys until it is answered. The answer is left in
// `list`; the text after the question when it closes comes from `answer`.
template <typename Answer>
base::Result<void> run_list(std::string_view prompt, ChoiceList& list, const ListLook& look, const WidgetIo& io,
                            Answer answer) {
  auto raw = NUVEX_TRY(enter(io));
  HiddenCursor hidden(io.output_fd);
  const bool colour = styled(io.output_fd);
  auto paint_if = [&](Style style, std::string_view text) { return colour ? paint(style, text) : std::string(text); };
  const std::string question = printable(prompt);
  const Style accent = Style{}.cyan();
  const Style quiet = Style{}.dim();
  bool any_key = std::any_of(look.keys.begin(), look.keys.end(), [](char32_t k) { return k != 0; });
  std::size_t drawn = 0;  // rows drawn above the cursor, the question's included

  auto mark_of = [&](std::size_t row) {
    std::string mark;
    if (any_key) {
      char32_t k = row < look.keys.size() ? look.keys[row] : 0;
      if (k) {
        mark = "[";
        base::append_code_point(mark, k);
        mark += "] ";
      } else {
        mark = "    ";
      }
    }
    if (look.multiple) mark += list.ticked(row) ? "[x] " : "[ ] ";
    return mark;
  };

  auto draw = [&]() -> base::Result<void> {
    TerminalSize size = terminal_size(io.output_fd);
    const std::size_t columns = std::max<std::size_t>(size.columns, 8);
    std::string head = question;
    std::string head_styled = paint_if(Style{}.bold(), question);
    if (look.filter) {
      const std::string typed = printable(list.filter_text());
      head += " " + (typed.empty() ? std::string("(type to filter)") : typed);
      head_styled += " " + (typed.empty() ? paint_if(quiet, "(type to filter)") : paint_if(accent, typed));
    }
    // Rows below the list: the no-match note and a refusal.
    const std::size_t extra = (list.matches().empty() ? 1 : 0) + (list.message().empty() ? 0 : 1);
    // The window is known only once the question's rows are, and the
    // question shows where the window stands; the counter is short enough
    // to be reckoned in before it is known.
    const std::size_t total = list.matches().size();
    std::size_t question_rows = rows_above(display_width(head), size.columns) + 1;
    int room = size.rows - 1 - static_cast<int>(question_rows + extra);
    ChoiceList::Window window = list.window(static_cast<std::size_t>(std::max(1, room)));
    if (window.count < total) {
      auto at = std::find(list.matches().begin(), list.matches().end(), *list.focused()) - list.matches().begin();
      std::string counter = " (" + std::to_string(at + 1) + "/" + std::to_string(total) + ")";
      head += counter;
      head_styled += paint_if(quiet, counter);
      question_rows = rows_above(display_width(head), size.columns) + 1;
      room = size.rows - 1 - static_cast<int>(question_rows + extra);
      window = list.window(static_cast<std::size_t>(std::max(1, room)));
    }
    std::string out = up_to_start(drawn) + "\x1b[J" + head_styled;
    for (std::size_t p = window.first; p < window.first + window.count; ++p) {
      const std::size_t row = list.matches()[p];
      const Choice& choice = list.rows()[row];
      const bool focus = list.focused() == row;
      std::string label = fit(mark_of(row) + printable(choice.label), columns - 5);
      out += "\r\n";
      out += focus ? paint_if(accent, "  > " + label) : "    " + label;
      // The hint beside the focused row, in what is left of the line.
      if (focus && !choice.hint.empty()) {
        const std::size_t used = 4 + display_width(label) + 2;
        if (used + 4 < columns) out += paint_if(quiet, "  " + fit(printable(choice.hint), columns - 1 - used));
      }
    }
    if (list.matches().empty()) out += "\r\n" + paint_if(quiet, "    No matches");
    if (!list.message().empty()) out += "\r\n" + paint_if(Style{}.yellow(), fit("  " + list.message(), columns - 1));
    drawn = question_rows - 1 + window.count + extra;
    return write_all(io.output_fd, out);
  };
  auto close = [&](std::string_view text) {
    std::string out = up_to_start(drawn) + "\x1b[J" + paint_if(Style{}.bold(), question);
    if (!text.empty()) out += " " + paint_if(accent, printable(text));
    out += "\r\n";
    (void)write_all(io.output_fd, out);
  };

  NUVEX_TRY(draw());
  KeyReader reader(io.input_fd);
  for (;;) {
    bool resized = false;
    auto key = next_key(reader, resized);
    if (!key) {
      close({});
      return std::unexpected(std::move(key).error());
    }
    if (resized) {
      NUVEX_TRY(draw());
      continue;
    }
    if (any_key && key->code == KeyCode::Char && key->modifiers == mods::None && key->ch != 0) {
      // An item's own key chooses it at once, in either case.
      for (std::size_t row = 0; row < look.keys.size() && row < list.rows().size(); ++row) {
        if (look.keys[row] != 0 && lower_ascii(look.keys[row]) == lower_ascii(key->ch)) {
          list.focus_index(row);
          close(answer());
          return {};
        }
      }
    }
    switch (list.handle(*key)) {
      case ChoiceList::Outcome::Unchanged: break;
      case ChoiceList::Outcome::Changed: NUVEX_TRY(draw()); break;
      case ChoiceList::Outcome::Submit: close(answer()); return {};
      case ChoiceList::Outcome::Cancel: close({}); return std::unexpected(interrupted());
    }
  }
}

ChoiceListOptions list_options(bool filter, bool multiple, bool required, std::optional<std::size_t> max_rows) {
  return ChoiceListOptions{filter, multiple, required, max_rows.value_or(0)};
}

base::Result<std::size_t> select_index(std::string_view prompt, std::vector<Choice> rows, ChoiceListOptions options,
                                       std::size_t initial, const std::vector<char32_t>& keys, const WidgetIo& io) {
  if (rows.empty()) return base::fail("no items to select from");
  ChoiceList list(std::move(rows), options);
  list.focus_index(initial);
  auto label = [&] { return list.rows()[*list.focused()].label; };
  NUVEX_TRY(run_list(prompt, list, ListLook{keys, false, options.filter}, io, label));
  return *list.focused();
}

std::vector<Choice> plain_rows(const std::vector<std::string>& items) {
  std::vector<Choice> rows;
  rows.reserve(items.size());
  for (const auto& item : items) rows.push_back({item, item, {}});
  return rows;
}

}  // namespace

base::Result<std::string> select(std::string_view prompt, const std::vector<Choice>& rows, const SelectOptions& options,
                                 WidgetIo io) {
  std::size_t initial = 0;
  if (options.initial) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Choice& c) { return c.value == *options.initial; });
    if (it != rows.end()) initial = static_cast<std::size_t>(it - rows.begin());
  }
  auto chosen = NUVEX_TRY(
      select_index(prompt, rows, list_options(options.filter, false, false, options.max_rows), initial, {}, io));
  return rows[chosen].value;
}

base::Result<std::vector<std::string>> multiselect(std::string_view prompt, const std::vector<Choice>& rows,
                                                   const MultiSelectOptions& options, WidgetIo io) {
  if (rows.empty()) return base::fail("no items to select from");
  ChoiceList list(rows, list_options(options.filter, true, options.required, options.max_rows));
  list.tick_values(options.initial);
  auto labels = [&] {
    std::string out;
    for (std::size_t row = 0; row < list.rows().size(); ++row) {
      if (!list.ticked(row)) continue;
      if (!out.empty()) out += ", ";
      out += list.rows()[row].label;
    }
    return out;
  };
  NUVEX_TRY(run_list(prompt, list, ListLook{{}, true, options.filter}, io, labels));
  return list.ticked_values();
}

base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items, std::size_t initial,
                                 WidgetIo io) {
  return select_index(prompt, plain_rows(items), {}, initial, {}, io);
}

base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                                 const std::vector<char32_t>& keys, std::size_t initial, WidgetIo io) {
  return select_index(prompt, plain_rows(items), {}, initial, keys, io);
}

}  // namespace nuvex::term
