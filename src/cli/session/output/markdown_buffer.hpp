#pragma once

// The buffer between a streamed reply and the Markdown printer. Text arrives
// in small chunks; the printer needs whole constructs (a fenced block, a
// table, a heading, an emphasis span, a link). `MarkdownBuffer::push` keeps
// what is still open and hands back the longest prefix that can be printed
// now. A long fenced code block is shortened on its way out and kept whole in
// a temporary file whose path is shown.
//
// What the user sees must not depend on where the stream was cut. So the
// text is cleaned of escape sequences as it arrives (a sequence split between
// chunks is removed whole), a prefix is released only where the printer's
// styles for it are settled (the start of a line has decided what the line
// is, no token or highlighted span runs on past the cut), and a release that
// ends inside a line leaves a `LineContext` from which the printer styles the
// rest of that line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/output/highlight.hpp"
#include "cli/session/output/markdown_target.hpp"
#include "cli/session/output/terminal_text.hpp"

namespace nuvex::cli::output {

// How long fenced code blocks are shortened.
struct CodeBlockLimits {
  // A block with more lines is shortened; none means never.
  std::optional<std::size_t> max_lines = 50;
  // Lines of a shortened block that stay visible (capped by max_lines).
  std::size_t show_lines = 20;
};

// An unsigned decimal count (one leading "+" allowed) greater than 0.
std::optional<std::size_t> parse_positive_count(std::string_view text);
// The limits the three settings give, from their values (unset = nullopt).
CodeBlockLimits code_block_limits_from(const std::optional<std::string>& no_truncation,
                                       const std::optional<std::string>& max_lines,
                                       const std::optional<std::string>& show_lines);

// The inline token pattern the buffer walks lines with. The buffer itself
// uses a hand-written matcher with the same leftmost-first tokens, because a
// regex call per token costs more than the rest of the scan; the tests check
// that matcher against this pattern compiled with `base::Regex`.
inline constexpr std::string_view INLINE_TOKEN_RE =
    R"((\\.|`+|\*\*\*|\*\*|\*|___|__|_|~~|\!\[|\]\(|\[|\]|\)|[^\\\*_`~\[\]!()]+|.))";
// Length of the token starting at `pos` of `text` (pos < text.size()), as the
// pattern above matches it when the subject ends at `text.size()`.
std::size_t inline_token_length(std::string_view text, std::size_t pos);

class MarkdownBuffer {
 public:
  // With the process-wide limits.
  MarkdownBuffer();
  // `resume` off rescans the held text from its start at every push; it
  // exists to check that resuming gives the same releases.
  explicit MarkdownBuffer(CodeBlockLimits limits, bool resume = true);

  // Appends the chunk, cleaned; returns the prefix that can be printed now
  // (its long fenced blocks shortened), or nothing.
  std::optional<std::string> push(std::string_view chunk);
  // The same, as a view into the buffer's own storage, valid until its next
  // call: a reply is released in many small pieces, and each need not cost
  // a string of its own.
  std::optional<std::string_view> push_view(std::string_view chunk);
  // Everything held, unshortened; the buffer is left empty with its state reset.
  std::string take_all();
  // Everything held, its long fenced blocks shortened as in a release (the
  // last block of a reply is often closed by a fence line that no line feed
  // follows, and only the end of the reply finishes that line).
  std::string release_rest();
  bool empty() const { return buffer_.empty() && cleaner_.empty(); }
  // Where in a line the held text starts: what the next release (or
  // `take_all`) is to be printed from.
  LineContext line_context() const { return start_; }
  // Whether the cursor is inside a line once what is held is printed.
  bool leaves_line_open() const {
    return buffer_.empty() ? start_.kind != LineKind::LineStart : buffer_.back() != '\n';
  }
  // Where the reply's releases are printed: asked once, at its first print,
  // and forgotten when the buffer is emptied (`take_all`). Standard output
  // keeps its kind through a reply, and asking again for every piece would
  // cost a system call each.
  const std::optional<MarkdownTarget>& target() const { return target_; }
  void set_target(const MarkdownTarget& target) { target_ = target; }

  // The open-construct state of the scan.
  struct Flags {
    bool in_code_block = false;
    bool in_table = false;
    bool in_heading = false;
    bool in_code_span = false;
    bool bold = false;
    bool italic = false;
    bool strikethrough = false;
    bool in_link_text = false;
    bool in_link_target = false;
    bool image_start = false;
    char fence_char = 0;
    std::size_t fence_length = 0;
    std::size_t code_span_length = 0;

    // Asked after every token: bitwise, so that it costs no branch per flag.
    bool inline_open() const {
      return (in_code_span | italic | bold | strikethrough | in_link_text | in_link_target | image_start | in_heading |
              in_table) != 0;
    }
    bool anything_open() const { return in_code_block || inline_open(); }
  };

 private:
  enum class LineClass : std::uint8_t {
    None,
    FenceOpen,
    FenceClose,
    CodeContent,
    EmptyInTable,
    Heading,
    TableRow,
    Plain
  };

  // What the start of the unfinished last line says about a fence, kept so
  // that a long line is not read again from its start at every push.
  struct FencePrefix {
    enum class Phase : std::uint8_t { Lead, Run, Rest, Done } phase = Phase::Lead;
    std::size_t scanned = 0;  // absolute offset read up to
    char run_char = 0;
    std::size_t run_length = 0;
    bool rest_blank = true;
  };

  // Whether the held text starts inside a line whose styles reach past the
  // last release unchanged (a heading, a quote, or inline text).
  bool goes_on_styled_line() const {
    return start_.kind == LineKind::Inline || start_.kind == LineKind::Quote || start_.kind == LineKind::Heading;
  }
  void scan(std::size_t end);
  void reset_line_memo(std::size_t line_start);
  void advance_fence_prefix(std::size_t line_end);
  LineClass classify(std::size_t line_start, std::size_t line_end, bool complete) const;
  // Processes the line [line_start, line_end); returns the flags after it.
  Flags process_line(std::size_t line_start, std::size_t line_end, bool complete);
  // Whether the printer's styles of the line are settled at `pos`, inside
  // it; if not yet, what could still settle them.
  enum class Cut : std::uint8_t { Settled, Never, AtLineEnd, NextChar };
  Cut settled_at(std::size_t pos, std::size_t line_start, std::size_t line_end, bool complete);
  // Makes `pos` the safe end when it is settled, or keeps it to ask again.
  void try_cut(std::size_t pos, std::size_t line_start, std::size_t line_end, bool complete);
  void set_safe_end(std::size_t pos, LineContext context);
  void reset();

  CodeBlockLimits limits_;
  bool resume_;
  StreamingTextCleaner cleaner_;
  std::optional<MarkdownTarget> target_;
  std::string buffer_;
  // The last release, kept so that its storage serves the next one.
  std::string released_;
  // How the first line of buffer_ begins.
  LineContext start_;
  std::size_t safe_end_ = 0;
  LineContext safe_context_;  // how the text after safe_end_ begins
  // Start of the first line not yet finished, and the state before it.
  std::size_t scan_pos_ = 0;
  Flags line_flags_;
  // Memo of the unfinished line.
  std::size_t newline_searched_ = 0;
  FencePrefix fence_prefix_;
  LineClass token_kind_ = LineClass::None;  // the line kind the token memo holds for
  std::size_t token_pos_ = 0;               // end of the last token that can no longer grow
  std::size_t token_ticks_ = 0;             // backticks already counted at token_pos_
  Flags token_flags_;
  // The printer's reading of the unfinished line: its kind, once decided, and
  // how far its inline styles are settled.
  std::optional<LineHead> head_;
  std::size_t head_end_ = 0;     // the line's text up to here decides its kind
  std::size_t styled_base_ = 0;  // where inline styling of the line begins
  char styled_prev_ = 0;         // the character before styled_base_
  std::size_t styled_pos_ = 0;   // styles are settled up to here
  std::size_t stalled_at_ = 0;   // the line's end when the last step needed more (0: none)
  // Balanced cuts of the line to ask again: at its end, and (0: none) once
  // the next character has come.
  std::vector<std::size_t> unsettled_;
  std::vector<std::size_t> retry_;
  std::size_t next_char_cut_ = 0;
};

// The prefix with each fenced code block shortened that is longer than the
// limits allow; each whole block goes to a kept temporary file. With
// `starts_mid_line` the first line goes on a line printed before, so it
// opens no block.
std::string shorten_code_blocks(std::string prefix, const CodeBlockLimits& limits, bool starts_mid_line);

// Writes the text to a new file "nuvex-XXXXXX.txt" (mode 0600) in the temp
// folder and keeps it; the path, or nothing on any failure.
std::optional<std::string> save_to_temp_file(std::string_view text);

// Removes this user's kept code-block files ("nuvex-XXXXXX.txt", regular
// files only) older than `max_age` from `dir`; returns how many went. Called
// at the start of each session so that kept blocks do not pile up.
std::size_t remove_stale_code_block_files(const std::filesystem::path& dir,
                                          std::chrono::seconds max_age = std::chrono::hours(24));
// The same in the temp folder.
std::size_t remove_stale_code_block_files();

}  // namespace nuvex::cli::output
