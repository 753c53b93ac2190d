#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "term/history.hpp"
#include "term/keys.hpp"

// A line editor on the terminal: a prompt and a buffer that may hold several
// lines, emacs or vi keys, history, Tab completion, a hint after the cursor,
// and key handlers the program binds. When the input is not a terminal it
// reads plain lines instead.
//
// Threading: a `LineEditor` is used from one thread. `read_line` runs on the
// caller's thread and calls every hook (completion, hint, highlight, key
// handlers, event and paste hooks) on that thread, synchronously; a hook that
// reads state shared with other threads takes its own locks. Bindings, hooks
// and history may be changed between reads, not during one (except by the
// hooks themselves, which run inside it). Other threads must not write to the
// terminal while a read is in progress, or the redraw will not know where the
// lines are.
namespace nuvex::term {

enum class EditMode : std::uint8_t { Emacs, Vi };

// A completion candidate: `display` is listed, `replacement` is inserted.
struct Candidate {
  std::string display;
  std::string replacement;
};

// What to complete: the text from byte `start` to the cursor is replaced by
// the chosen candidate.
struct Completion {
  std::size_t start = 0;
  std::vector<Candidate> candidates;
};

// What a key handler sees of the editor.
struct EditorContext {
  std::string_view line;  // the whole buffer, lines joined with "\n"
  std::size_t cursor;     // byte offset into `line`
};

// A key handler's answer.
struct KeyAction {
  enum class Kind : std::uint8_t {
    Default,     // let the next handler, or the editor's own action, run
    Accept,      // submit the buffer as it is, wherever the cursor is
    ClearAll,    // erase the whole buffer, every line of it
    Repaint,     // redraw the prompt, buffer and hint
    Interrupt,   // end the read as interrupted
    InsertText,  // insert `text` at the cursor
  };
  Kind kind = Kind::Default;
  std::string text{};

  static KeyAction default_action() { return {}; }
  static KeyAction accept() { return {Kind::Accept}; }
  static KeyAction clear_all() { return {Kind::ClearAll}; }
  static KeyAction repaint() { return {Kind::Repaint}; }
  static KeyAction interrupt() { return {Kind::Interrupt}; }
  static KeyAction insert(std::string text) { return {Kind::InsertText, std::move(text)}; }
};

using CompleteHook = std::function<base::Result<Completion>(std::string_view line, std::size_t cursor)>;
using HintHook = std::function<std::optional<std::string>(std::string_view line, std::size_t cursor)>;
// Styles a hint for display; it must not change the visible text.
using HighlightHintHook = std::function<std::string(std::string_view hint)>;
using KeyHandler = std::function<KeyAction(const Key& key, const EditorContext& context)>;
// Given the pasted text (line ends already made "\n"), the text to insert.
using PasteHook = std::function<std::string(std::string_view pasted)>;

struct EditorOptions {
  EditMode mode = EditMode::Emacs;
  std::size_t history_capacity = History::kDefaultCapacity;
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  // A secret's field: each character of the buffer is drawn as this text
  // (none: the text itself), and when a read ends every copy the editor
  // held (buffer, kill buffer, undo, unread input) is overwritten. Lines
  // read are never added to the history by the editor in any case.
  std::string mask{};
};

// How a read ended.
enum class ReadStatus : std::uint8_t {
  Line,         // `line` holds the text, without its line end
  EndOfInput,   // Ctrl-D on an empty buffer, or the input ended
  Interrupted,  // Ctrl-C without a handler, or a handler answered Interrupt
};

struct ReadResult {
  ReadStatus status = ReadStatus::Line;
  std::string line{};
};

class LineEditor {
 public:
  explicit LineEditor(EditorOptions options = {});
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads one line, showing `prompt` (which may hold SGR sequences) and
  // starting from `initial`. On a terminal the key handlers, hooks and
  // history apply; otherwise one plain line is read from the input (line
  // end "\n" or "\r\n", end of input with nothing read is EndOfInput). Fails
  // only when the terminal cannot be read or written.
  base::Result<ReadResult> read_line(std::string_view prompt, std::string_view initial = {});

  void set_mode(EditMode mode);
  EditMode mode() const;

  History& history();
  const History& history() const;

  void set_completer(CompleteHook hook);
  void set_hinter(HintHook hook);
  void set_hint_highlighter(HighlightHintHook hook);
  bool has_completer() const;
  // Text drawn on the rows under the buffer while a read is in progress (a
  // validation message; empty: none). It may hold SGR sequences; the final
  // draw of a read leaves it out.
  void set_footer(std::function<std::string()> footer);

  // Binds `handler` to `key`, replacing an earlier binding of the same key.
  // Bound handlers run first; an answer of Default falls through to the
  // event hook and then to the editor's own action for the key.
  void bind(const Key& key, KeyHandler handler);
  // Called for every key (pastes included) that no bound handler answered.
  void set_event_hook(KeyHandler handler);
  // Decides what a bracketed paste inserts; without it the pasted text is
  // inserted as it is.
  void set_paste_hook(PasteHook hook);
  // News that comes while a read waits for keys (a background job that
  // ended): `due` is asked a few times a second while no key comes; when it
  // says yes the editor erases its rows, calls `print` (which writes whole
  // lines) and draws the prompt and buffer again below them. Both run on
  // the reading thread.
  void set_notice_hooks(std::function<bool()> due, std::function<void()> print);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Turns the line ends of pasted text ("\r\n" and "\r") into "\n".
std::string normalize_line_ends(std::string_view text);

}  // namespace nuvex::term
