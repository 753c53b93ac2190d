#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/keys.hpp"

// The state of a choice list apart from its drawing: the rows, the typed
// filter, the focused row, the ticked rows of a multi-select and the window
// of rows on screen. Keys go in; what the widget must do comes out.
//
// Threading: a `ChoiceList` belongs to the widget that runs it.
namespace nuvex::term {

// One row: the code compares `value`, the user sees `label` and, beside the
// focused row, `hint`.
struct Choice {
  std::string value;
  std::string label;
  std::string hint{};

  bool operator==(const Choice&) const = default;
};

struct ChoiceListOptions {
  // Typed text narrows the rows to those whose label holds it, in any case;
  // j and k then type rather than move.
  bool filter = false;
  // Space ticks and unticks the focused row; Enter gives the ticked ones.
  bool multiple = false;
  // A multi-select refuses Enter while nothing is ticked.
  bool required = false;
  // Rows on screen at once (0: as many as the window has room for).
  std::size_t max_rows = 0;
};

class ChoiceList {
 public:
  enum class Outcome : std::uint8_t {
    Unchanged,  // the key did nothing here
    Changed,    // redraw
    Submit,     // the answer stands: `focused()` or `ticked_values()`
    Cancel,     // Ctrl-C
  };

  ChoiceList(std::vector<Choice> rows, ChoiceListOptions options);

  // Focuses the row with `value`; a value no row has leaves the first.
  void focus_value(std::string_view value);
  void focus_index(std::size_t row);
  // Ticks the rows with these values (values no row has are ignored).
  void tick_values(const std::vector<std::string>& values);

  Outcome handle(const Key& key);

  const std::vector<Choice>& rows() const { return rows_; }
  // Indices of the rows the filter lets through, in row order.
  const std::vector<std::size_t>& matches() const { return matches_; }
  const std::string& filter_text() const { return filter_; }
  // The focused row (an index into `rows()`); none when nothing matches.
  std::optional<std::size_t> focused() const;
  bool ticked(std::size_t row) const { return ticked_[row]; }
  // The ticked rows' values, in row order (rows the filter hides included).
  std::vector<std::string> ticked_values() const;
  // The refusal shown under the list until the next key (empty: none).
  const std::string& message() const { return message_; }

  // The matches on screen: positions [first, first + count) of `matches()`
  // for a window with room for `room` rows, moved as little as keeps the
  // focused row inside it.
  struct Window {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  Window window(std::size_t room);

 private:
  void refilter();
  bool move(int step);

  std::vector<Choice> rows_;
  ChoiceListOptions options_;
  std::vector<std::string> folded_labels_;
  std::vector<bool> ticked_;
  std::vector<std::size_t> matches_;
  std::string filter_;
  std::size_t position_ = 0;  // of the focus in `matches_`
  std::size_t top_ = 0;       // first position on screen
  std::string message_;
};

// The text in lower case, character by character, for matching in any case.
std::string fold_case(std::string_view text);

}  // namespace nuvex::term
