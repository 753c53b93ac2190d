#include "term/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/utf8.hpp"
#include "term/terminal.hpp"

namespace nuvex::term {

struct ProgressBarState {
  mutable std::mutex mutex;
  ProgressStyle style;
  std::string message;
  std::uint64_t position = 0;
  std::optional<std::uint64_t> length;
  std::size_t frame = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::weak_ptr<ProgressRegionState> region;

  // The steady tick; guarded by `ticker_mutex`, not `mutex`, so stopping it
  // never waits on a tick that wants the bar's state.
  std::mutex ticker_mutex;
  std::condition_variable_any ticker_wake;
  std::jthread ticker;

  ~ProgressBarState() { stop_ticker(); }

  void stop_ticker() {
    std::jthread old;
    {
      std::lock_guard lock(ticker_mutex);
      old = std::move(ticker);
    }
    if (!old.joinable()) return;
    old.request_stop();
    ticker_wake.notify_all();
    if (old.get_id() == std::this_thread::get_id()) {
      old.detach();
    } else {
      old.join();
    }
  }
};

struct ProgressRegionState {
  std::mutex mutex;
  DrawTarget target;
  std::vector<std::shared_ptr<ProgressBarState>> bars;
  std::size_t lines_on_screen = 0;

  void redraw();
  void erase_locked(std::string& out);
};

namespace {

std::vector<std::string> split_chars(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = base::decode_code_point(text, i);
    out.emplace_back(text.substr(i, cp.size));
    i += cp.size;
  }
  return out;
}

std::string pad(std::string text, char align, std::size_t width) {
  std::size_t shown = display_width(text);
  if (shown >= width) return text;
  std::size_t room = width - shown;
  switch (align) {
    case '>': return std::string(room, ' ') + text;
    case '^': return std::string(room / 2, ' ') + text + std::string(room - room / 2, ' ');
    default: return text + std::string(room, ' ');
  }
}

std::string human_elapsed(std::chrono::steady_clock::duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  return std::to_string(secs / 3600) + "h";
}

// Cuts a line to the terminal width so that wrapped lines never break the
// count of lines to erase on the next redraw.
std::string fit_width(const std::string& line, std::size_t columns) {
  if (columns == 0 || display_width(line) <= columns) return line;
  std::string plain = strip_escapes(line);
  std::string out;
  std::size_t used = 0;
  for (auto& ch : split_chars(plain)) {
    std::size_t w = display_width(ch);
    if (used + w > columns) break;
    used += w;
    out += ch;
  }
  return out;
}

std::size_t terminal_columns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

std::optional<Style> parse_style_word(std::string_view word, Style style) {
  if (word == "red") return style.red();
  if (word == "green") return style.green();
  if (word == "yellow") return style.yellow();
  if (word == "magenta") return style.magenta();
  if (word == "cyan") return style.cyan();
  if (word == "white") return style.white();
  if (word == "bold") return style.bold();
  if (word == "dim") return style.dim();
  if (word == "italic") return style.italic();
  return std::nullopt;
}

ProgressStyle::Piece lit(std::string text) {
  ProgressStyle::Piece piece;
  piece.literal = std::move(text);
  return piece;
}

ProgressStyle::Piece field(std::string key, std::size_t width = 0) {
  ProgressStyle::Piece piece;
  piece.key = std::move(key);
  piece.width = width;
  return piece;
}

constexpr std::string_view kKeys[] = {"spinner", "msg", "elapsed", "bar", "pos", "len", "percent"};

}  // namespace

base::Result<ProgressStyle> ProgressStyle::with_template(std::string_view text) {
  ProgressStyle out = default_spinner();
  out.pieces_.clear();
  std::string literal;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      literal += text[i++];
      continue;
    }
    std::size_t close = text.find('}', i);
    if (close == std::string_view::npos) return base::fail("unclosed placeholder in progress template");
    if (!literal.empty()) out.pieces_.push_back(lit(std::exchange(literal, {})));
    std::string_view inner = text.substr(i + 1, close - i - 1);
    i = close + 1;
    Piece piece;
    std::size_t colon = inner.find(':');
    piece.key = std::string(inner.substr(0, colon));
    if (std::ranges::find(kKeys, piece.key) == std::end(kKeys))
      return base::fail("unknown key `" + piece.key + "` in progress template");
    if (colon != std::string_view::npos) {
      std::string_view spec = inner.substr(colon + 1);
      std::size_t j = 0;
      if (j < spec.size() && (spec[j] == '<' || spec[j] == '>' || spec[j] == '^')) piece.align = spec[j++];
      while (j < spec.size() && spec[j] >= '0' && spec[j] <= '9') piece.width = piece.width * 10 + (spec[j++] - '0');
      while (j < spec.size()) {
        if (spec[j] != '.') return base::fail("bad format `" + std::string(spec) + "` in progress template");
        std::size_t end = spec.find('.', j + 1);
        std::string_view word = spec.substr(j + 1, end == std::string_view::npos ? end : end - j - 1);
        auto styled = parse_style_word(word, piece.style);
        if (!styled) return base::fail("unknown style `" + std::string(word) + "` in progress template");
        piece.style = *styled;
        j = end == std::string_view::npos ? spec.size() : end;
      }
    }
    out.pieces_.push_back(std::move(piece));
  }
  if (!literal.empty()) out.pieces_.push_back(lit(literal));
  return out;
}

ProgressStyle ProgressStyle::default_spinner() {
  ProgressStyle out;
  out.pieces_ = {field("spinner"), lit(" "), field("msg")};
  out.frames_ = split_chars("⠁⠂⠄⡀⢀⠠⠐⠈");
  out.finished_frame_ = " ";
  return out;
}

ProgressStyle ProgressStyle::default_bar() {
  ProgressStyle out = default_spinner();
  out.pieces_ = {field("bar", 40), lit(" "), field("pos"), lit("/"), field("len")};
  return out;
}

ProgressStyle ProgressStyle::tick_chars(std::string_view chars) && {
  auto all = split_chars(chars);
  if (all.size() >= 2) {
    finished_frame_ = all.back();
    all.pop_back();
    frames_ = std::move(all);
  }
  return std::move(*this);
}

namespace {

std::string render_piece(const ProgressStyle::Piece& piece, const ProgressBarState& s,
                         const std::vector<std::string>& frames) {
  std::string text;
  const std::string& key = piece.key;
  if (key == "spinner") {
    text = frames.empty() ? std::string() : frames[s.frame % frames.size()];
  } else if (key == "msg") {
    text = s.message;
  } else if (key == "elapsed") {
    text = human_elapsed(std::chrono::steady_clock::now() - s.started);
  } else if (key == "bar") {
    std::size_t cells = piece.width == 0 ? 20 : piece.width;
    std::size_t filled = 0;
    if (s.length && *s.length > 0) {
      auto pos = std::min(s.position, *s.length);
      filled = static_cast<std::size_t>(static_cast<long double>(pos) * cells / static_cast<long double>(*s.length));
    }
    for (std::size_t c = 0; c < cells; ++c) text += c < filled ? "█" : "░";
    return paint(piece.style, text);  // the width is the cell count, not padding
  } else if (key == "pos") {
    text = std::to_string(s.position);
  } else if (key == "len") {
    text = s.length ? std::to_string(*s.length) : "?";
  } else if (key == "percent") {
    std::uint64_t pct = 0;
    if (s.length && *s.length > 0) pct = std::min<std::uint64_t>(100, s.position * 100 / *s.length);
    text = std::to_string(pct);
  }
  return paint(piece.style, pad(std::move(text), piece.align, piece.width));
}

std::string render_state(const ProgressBarState& s) {
  std::string out;
  for (const auto& piece : s.style.pieces()) {
    out += piece.key.empty() ? piece.literal : render_piece(piece, s, s.style.frames());
  }
  return out;
}

void redraw_region(const std::weak_ptr<ProgressRegionState>& weak) {
  if (auto region = weak.lock()) region->redraw();
}

}  // namespace

// ---- ProgressBar ----

ProgressBar ProgressBar::new_bar(std::uint64_t length) {
  auto state = std::make_shared<ProgressBarState>();
  state->style = ProgressStyle::default_bar();
  state->length = length;
  return ProgressBar(std::move(state));
}

ProgressBar ProgressBar::new_spinner() {
  auto state = std::make_shared<ProgressBarState>();
  state->style = ProgressStyle::default_spinner();
  return ProgressBar(std::move(state));
}

void ProgressBar::set_style(ProgressStyle style) {
  std::weak_ptr<ProgressRegionState> region;
  {
    std::lock_guard lock(state_->mutex);
    state_->style = std::move(style);
    region = state_->region;
  }
  redraw_region(region);
}

void ProgressBar::set_message(std::string message) {
  std::weak_ptr<ProgressRegionState> region;
  {
    std::lock_guard lock(state_->mutex);
    state_->message = std::move(message);
    region = state_->region;
  }
  redraw_region(region);
}

void ProgressBar::set_position(std::uint64_t position) {
  std::weak_ptr<ProgressRegionState> region;
  {
    std::lock_guard lock(state_->mutex);
    state_->position = position;
    // A spinner without a steady tick moves when it is updated.
    if (!state_->length) ++state_->frame;
    region = state_->region;
  }
  redraw_region(region);
}

void ProgressBar::tick() {
  std::weak_ptr<ProgressRegionState> region;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->frame;
    region = state_->region;
  }
  redraw_region(region);
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
  state_->stop_ticker();
  // The thread holds the state by raw pointer: the state's destructor stops
  // and joins it, so it never outlives what it ticks.
  ProgressBarState* raw = state_.get();
  std::lock_guard lock(raw->ticker_mutex);
  raw->ticker = std::jthread([raw, interval](std::stop_token stop) {
    std::mutex sleep_mutex;
    while (!stop.stop_requested()) {
      {
        std::unique_lock sleep(sleep_mutex);
        if (raw->ticker_wake.wait_for(sleep, stop, interval, [] { return false; })) break;
      }
      if (stop.stop_requested()) break;
      std::weak_ptr<ProgressRegionState> region;
      {
        std::lock_guard state_lock(raw->mutex);
        ++raw->frame;
        region = raw->region;
      }
      redraw_region(region);
    }
  });
}

void ProgressBar::disable_steady_tick() { state_->stop_ticker(); }

bool ProgressBar::is_ticking() const {
  std::lock_guard lock(state_->ticker_mutex);
  return state_->ticker.joinable();
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(state_->mutex);
  return state_->position;
}

std::optional<std::uint64_t> ProgressBar::length() const {
  std::lock_guard lock(state_->mutex);
  return state_->length;
}

std::string ProgressBar::message() const {
  std::lock_guard lock(state_->mutex);
  return state_->message;
}

std::string ProgressBar::render() const {
  std::lock_guard lock(state_->mutex);
  return render_state(*state_);
}

// ---- MultiProgress ----

DrawTarget DrawTarget::standard_error() {
  return DrawTarget{STDERR_FILENO, term::is_terminal(STDERR_FILENO), colors_enabled(Stream::Err)};
}

DrawTarget DrawTarget::fd_target(int fd, bool colors) { return DrawTarget{fd, term::is_terminal(fd), colors}; }

void ProgressRegionState::erase_locked(std::string& out) {
  if (lines_on_screen == 0) return;
  out += '\r';
  if (lines_on_screen > 1) out += "\x1b[" + std::to_string(lines_on_screen - 1) + "A";
  out += "\x1b[J";
  lines_on_screen = 0;
}

void ProgressRegionState::redraw() {
  std::lock_guard lock(mutex);
  if (!target.is_terminal) return;
  std::size_t columns = terminal_columns(target.fd);
  std::string out;
  erase_locked(out);
  std::size_t count = 0;
  for (const auto& state : bars) {
    std::string text;
    {
      std::lock_guard bar_lock(state->mutex);
      text = render_state(*state);
    }
    if (!target.colors) text = strip_escapes(text);
    std::size_t start = 0;
    while (true) {
      std::size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (count > 0) out += '\n';
      out += fit_width(line, columns);
      ++count;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  lines_on_screen = count;
  (void)write_all(target.fd, out);  // drawing is best effort
}

MultiProgress::MultiProgress() : MultiProgress(DrawTarget::standard_error()) {}

MultiProgress::MultiProgress(DrawTarget target) : state_(std::make_shared<ProgressRegionState>()) {
  state_->target = target;
}

MultiProgress::~MultiProgress() {
  std::vector<std::shared_ptr<ProgressBarState>> bars;
  {
    std::lock_guard lock(state_->mutex);
    bars = state_->bars;
  }
  // Stop the timers first, so no tick draws into a region going away.
  for (auto& bar : bars) bar->stop_ticker();
}

ProgressBar MultiProgress::add(ProgressBar bar) {
  {
    std::lock_guard lock(state_->mutex);
    state_->bars.push_back(bar.state_);
  }
  {
    std::lock_guard lock(bar.state_->mutex);
    bar.state_->region = state_;
  }
  state_->redraw();
  return bar;
}

void MultiProgress::clear() {
  std::lock_guard lock(state_->mutex);
  if (!state_->target.is_terminal) return;
  std::string out;
  state_->erase_locked(out);
  (void)write_all(state_->target.fd, out);
}

bool MultiProgress::is_hidden() const { return !state_->target.is_terminal; }

}  // namespace nuvex::term
