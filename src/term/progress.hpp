#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "term/style.hpp"

// A region of live progress lines at the bottom of a terminal: bars with a
// position and a length, and spinners, each drawn from a template. The region
// redraws itself in place (cursor up, clear, rewrite) whenever a bar changes.
// When the target is not a terminal nothing is ever written, while the bars
// keep their state so callers need no second code path.
//
// Threading: every operation may be called from any thread. One mutex per
// region guards the drawing (the bars' lines and the count of lines on
// screen); each bar's own state has its own mutex, always taken after the
// region's, never before it. A bar with a steady tick owns one timer thread
// that advances the spinner frame and redraws; it is stopped and joined by
// `disable_steady_tick` or when the last handle of the bar goes away.
namespace nuvex::term {

// One compiled template. Placeholders are "{key}" or "{key:spec}", where spec
// is an optional alignment ("<", ">", "^"), an optional width and optional
// ".style" parts (".green", ".dim", ...). Keys: "spinner", "msg", "elapsed",
// "bar" (its width is the cell count, 20 when none is given), "pos", "len",
// "percent".
class ProgressStyle {
 public:
  // Fails on an unknown key, an unknown style word or an unclosed brace.
  static base::Result<ProgressStyle> with_template(std::string_view text);
  // "{spinner} {msg}" with a dotted spinner.
  static ProgressStyle default_spinner();
  // "{bar:40} {pos}/{len}".
  static ProgressStyle default_bar();

  // Every character but the last is an animation frame, in order; the last
  // is the glyph of a finished spinner. Fewer than two characters are ignored.
  ProgressStyle tick_chars(std::string_view chars) &&;

  struct Piece {
    std::string literal;  // used when key is empty
    std::string key;
    char align = '<';
    std::size_t width = 0;
    Style style{};
  };
  const std::vector<Piece>& pieces() const { return pieces_; }
  const std::vector<std::string>& frames() const { return frames_; }

 private:
  std::vector<Piece> pieces_;
  std::vector<std::string> frames_;
  std::string finished_frame_;
};

struct ProgressRegionState;
struct ProgressBarState;

// A shared handle to one bar or spinner; copies refer to the same bar.
class ProgressBar {
 public:
  // A bar of `length` steps, position 0, style `default_bar`.
  static ProgressBar new_bar(std::uint64_t length);
  // A spinner (no length), style `default_spinner`.
  static ProgressBar new_spinner();

  void set_style(ProgressStyle style);
  void set_message(std::string message);
  void set_position(std::uint64_t position);
  // Advances a spinner by one frame and redraws.
  void tick();
  // Starts (or restarts) a timer thread that ticks at this interval.
  void enable_steady_tick(std::chrono::milliseconds interval);
  void disable_steady_tick();
  bool is_ticking() const;

  std::uint64_t position() const;
  std::optional<std::uint64_t> length() const;
  std::string message() const;
  // The bar's text as its template gives it now; styles are SGR sequences,
  // left to the region to keep or strip.
  std::string render() const;

 private:
  friend class MultiProgress;
  explicit ProgressBar(std::shared_ptr<ProgressBarState> state) : state_(std::move(state)) {}
  std::shared_ptr<ProgressBarState> state_;
};

// Where a region draws: a descriptor, whether it is a terminal, and whether
// styles are kept.
struct DrawTarget {
  int fd = 2;
  bool is_terminal = false;
  bool colors = false;

  // Standard error, drawn only when it is a terminal.
  static DrawTarget standard_error();
  // Any descriptor; drawn only when it is a terminal.
  static DrawTarget fd_target(int fd, bool colors);
};

class MultiProgress {
 public:
  MultiProgress();
  explicit MultiProgress(DrawTarget target);
  ~MultiProgress();
  MultiProgress(const MultiProgress&) = delete;
  MultiProgress& operator=(const MultiProgress&) = delete;

  // Adds the bar below the others, draws the region and returns the bar.
  ProgressBar add(ProgressBar bar);
  // Erases the region from the screen; the bars stay and the next change
  // draws them again.
  void clear();
  // Whether nothing is ever drawn (the target is not a terminal).
  bool is_hidden() const;

 private:
  std::shared_ptr<ProgressRegionState> state_;
};

}  // namespace nuvex::term
