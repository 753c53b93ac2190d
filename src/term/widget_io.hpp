#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "term/keys.hpp"
#include "term/terminal.hpp"

// What every prompt widget shares: the descriptors it runs on, the typed
// cause of its failures, and the few drawing steps they all take.
//
// Threading: a widget runs on the caller's thread and blocks it until the
// user answers; only one widget or line editor reads the terminal at a time,
// and other threads should not write to the widget's output meanwhile.
namespace nuvex::term {

// The typed cause carried by a widget's failure (`error.find<WidgetError>()`).
struct WidgetError {
  enum class Kind : std::uint8_t {
    Interrupted,   // the user pressed Ctrl-C: "interrupted"
    NotATerminal,  // the input is not a terminal: "not a terminal"
    Io,            // reading or writing the terminal failed, or the input ended
  };
  Kind kind;
};

// Whether `error` is the user abandoning a widget with Ctrl-C.
bool is_interrupted(const base::Error& error);

struct WidgetIo {
  int input_fd = STDIN_FILENO;
  int output_fd = STDERR_FILENO;
};

namespace widget_parts {

base::Error failure(WidgetError::Kind kind, std::string message);
base::Error interrupted();

// Raw mode on the input, or NotATerminal / Io.
base::Result<RawMode> enter(const WidgetIo& io);

// The next key; a resize or repaint sets `resized` and gives an empty key.
// The input ending is an Io failure.
base::Result<Key> next_key(KeyReader& reader, bool& resized);

bool is_ctrl_c(const Key& key);

// Shows the cursor again however the widget ends.
struct HiddenCursor {
  int fd;
  explicit HiddenCursor(int f) : fd(f) { (void)write_all(fd, "\x1b[?25l"); }
  ~HiddenCursor() { (void)write_all(fd, "\x1b[?25h"); }
  HiddenCursor(const HiddenCursor&) = delete;
  HiddenCursor& operator=(const HiddenCursor&) = delete;
};

// The text without escape sequences and control characters, line feeds
// and tabs as spaces: what a caller hands in is drawn, never obeyed.
std::string printable(std::string_view text);
// `text` cut to `columns` display columns with "…" at the cut, so that a row
// never wraps.
std::string fit(std::string_view text, std::size_t columns);

// Rows above the cursor that `width` columns of text took, written from
// the left edge of a window `columns` wide: a question longer than the
// window wraps, and a redraw must go back to its first row, not only to
// the start of its last.
std::size_t rows_above(std::size_t width, std::size_t columns);
// Back to the left edge of the row `rows` above the cursor.
std::string up_to_start(std::size_t rows);

// Whether styles are drawn on `fd`: the stream's colour decision for
// standard output and error, whether it is a terminal for others.
bool styled(int fd);

}  // namespace widget_parts
}  // namespace nuvex::term
