#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "term/spinner.hpp"
#include "term/widget_io.hpp"

// The lines a dialog writes around its questions: an opening banner, a
// closing line, marked log lines and a spinner that ends in a line of its
// own. Texts may carry styles (`paint`); where the output takes no colour
// they are written bare. Control characters other than line breaks and
// tabs are dropped.
namespace nuvex::term {

enum class NoteKind : std::uint8_t { Info, Success, Warning, Error, Step };

base::Result<void> intro(std::string_view title, WidgetIo io = {});
base::Result<void> outro(std::string_view text, WidgetIo io = {});
// A mark for the kind, then the text; its further lines are indented.
base::Result<void> note(NoteKind kind, std::string_view text, WidgetIo io = {});
// Clears the window and puts the cursor home; nothing when the output is no
// terminal.
base::Result<void> clear_screen(WidgetIo io = {});

// A spinner with `text` while something runs; `stop` leaves a final line in
// its place. Dropped without `stop`, it leaves nothing.
class StatusSpinner {
 public:
  explicit StatusSpinner(std::string_view text, WidgetIo io = {});
  void stop(std::string_view text);

 private:
  WidgetIo io_;
  std::unique_ptr<Spinner> spinner_;
};

}  // namespace nuvex::term
