#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "term/choice_list.hpp"
#include "term/widget_io.hpp"

// Choice lists on the terminal: one row or several. Up/Down (Ctrl-P/N, and
// k/j when typing does not filter) move the focus, Enter answers, Ctrl-C
// cancels with `WidgetError::Interrupted`. A list taller than its window
// scrolls. Keys come from a terminal in raw mode (else NotATerminal).
namespace nuvex::term {

struct SelectOptions {
  // The row focused first; none, or a value no row has, focuses the first.
  std::optional<std::string> initial;
  bool filter = false;
  // Rows shown at once; none: as many as the window has room for.
  std::optional<std::size_t> max_rows;
};

struct MultiSelectOptions {
  std::vector<std::string> initial;  // values ticked at first
  bool required = false;
  bool filter = false;
  std::optional<std::size_t> max_rows;
};

// The chosen row's value.
base::Result<std::string> select(std::string_view prompt, const std::vector<Choice>& rows,
                                 const SelectOptions& options = {}, WidgetIo io = {});
// The ticked rows' values in row order; Space ticks.
base::Result<std::vector<std::string>> multiselect(std::string_view prompt, const std::vector<Choice>& rows,
                                                   const MultiSelectOptions& options = {}, WidgetIo io = {});

// Plain labels, the chosen index returned; `initial` past the end is the
// last item.
base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                                 std::size_t initial = 0, WidgetIo io = {});
// The same with a key per item (0 for none): typing an item's key, in
// either case, chooses it at once; the keys are shown before the labels.
// Keys that move the focus (j, k) are not to be given.
base::Result<std::size_t> select(std::string_view prompt, const std::vector<std::string>& items,
                                 const std::vector<char32_t>& keys, std::size_t initial = 0, WidgetIo io = {});

}  // namespace nuvex::term
