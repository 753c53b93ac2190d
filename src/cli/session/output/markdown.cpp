#include "cli/session/output/markdown.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <cstdlib>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cli/session/output/highlight.hpp"
#include "cli/session/output/markdown_buffer.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"

namespace nuvex::cli::output {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e + 1 - b);
}

std::string setting_or(std::string_view key, std::string_view fallback) {
  auto value = config::Config::global().get_param<std::string>(key);
  return value ? std::move(*value) : std::string(fallback);
}

thread_local std::optional<Theme> current_theme_cell;

// Asked at each table, since the window may have been resized.
std::optional<std::size_t> stdout_width() { return term::terminal_size(STDOUT_FILENO).columns; }

Theme initial_theme() {
  if (const char* env = std::getenv("NUVEX_CLI_THEME"); env != nullptr && base::is_valid_utf8(env))
    return Theme::from_config_str(env);
  if (auto stored = config::Config::global().get_param<std::string>("NUVEX_CLI_THEME"))
    return Theme::from_config_str(*stored);
  return Theme::Ansi;
}

const Palette& palette_for(Theme theme) {
  if (const Palette* p = find_palette(theme.as_str())) return *p;
  // An unknown override name: the theme's own palette.
  switch (theme.value()) {
    case Theme::Light: return *find_palette("GitHub");
    case Theme::Dark: return *find_palette("zenburn");
    case Theme::Ansi: break;
  }
  return *find_palette("base16");
}

// NO_COLOR is read at each call: set means no colour, whatever its value.
bool highlighter_colors(bool stream_colors) { return stream_colors && std::getenv("NO_COLOR") == nullptr; }

bool is_table_line(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() == '|' && trimmed.back() == '|';
}

// The table test of a run's second line: cells of "-", ":" and spaces.
bool looks_like_separator(std::string_view line) {
  std::string_view t = trim(line);
  if (!is_table_line(t)) return false;
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::size_t pos = 0;
  while (true) {
    std::size_t bar = t.find('|', pos);
    std::string_view cell = trim(t.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos));
    if (cell.empty() || cell.find_first_not_of("-: ") != std::string_view::npos) return false;
    if (bar == std::string_view::npos) return true;
    pos = bar + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

}  // namespace

Theme Theme::from_config_str(std::string_view text) {
  if (base::equal_ignoring_ascii_case(text, "light")) return Light;
  if (base::equal_ignoring_ascii_case(text, "ansi")) return Ansi;
  return Dark;
}

std::string_view Theme::config_str() const {
  switch (value_) {
    case Light: return "light";
    case Dark: return "dark";
    case Ansi: break;
  }
  return "ansi";
}

std::string Theme::as_str() const {
  switch (value_) {
    case Light: return setting_or("NUVEX_CLI_LIGHT_THEME", "GitHub");
    case Dark: return setting_or("NUVEX_CLI_DARK_THEME", "zenburn");
    case Ansi: break;
  }
  return "base16";
}

Theme current_theme() {
  if (!current_theme_cell) current_theme_cell = initial_theme();
  return *current_theme_cell;
}

void set_theme(Theme theme) {
  current_theme_cell = theme;
  auto stored = config::Config::global().set_param("NUVEX_CLI_THEME", std::string(theme.config_str()));
  if (!stored)
    term::write(term::Stream::Err, "Failed to save theme setting to config: " + stored.error().display() + "\n");
}

MarkdownTarget stdout_target() {
  MarkdownTarget target;
  // Forced colour styles our own lines, but Markdown into a pipe or a file
  // stays the text the model wrote.
  target.terminal = term::is_terminal(STDOUT_FILENO);
  target.colors = term::colors_enabled(term::Stream::Out);
  target.width_of_stdout = target.terminal;
  return target;
}

std::vector<std::string> split_table_row(std::string_view row) {
  std::string_view t = trim(row);
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  std::size_t pos = 0;
  while (true) {
    std::size_t bar = t.find('|', pos);
    cells.emplace_back(trim(t.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos)));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  return cells;
}

bool is_separator_row(const std::vector<std::string>& cells) {
  if (cells.empty()) return false;
  for (const auto& cell : cells) {
    if (cell.empty() || cell.find_first_not_of("-:") != std::string::npos || cell.find('-') == std::string::npos)
      return false;
  }
  return true;
}

term::Align column_alignment(std::string_view cell) {
  cell = trim(cell);
  bool starts = cell.starts_with(':');
  bool ends = cell.ends_with(':');
  if (starts && ends) return term::Align::Center;
  if (ends) return term::Align::Right;
  return term::Align::Left;
}

std::optional<MarkdownTableRun> extract_markdown_table(std::string_view content) {
  // Lines by the offsets of the line feeds; a "\r" before a line feed goes.
  struct Line {
    std::string_view text;
    std::size_t next;  // offset after its line feed, or npos for the last line
  };
  std::vector<Line> lines;
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t nl = content.find('\n', pos);
    std::string_view l = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back({l, nl == std::string_view::npos ? std::string_view::npos : nl + 1});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }

  // Fences open and close as the streaming buffer reads them, so that a
  // block looks the same whether it came in one release or several.
  std::optional<FenceLine> fence;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto f = fence_line(lines[i].text);
    if (fence) {
      if (f && closes_fence(*fence, *f)) fence.reset();
      continue;
    }
    if (f) {
      // A fence also ends a run, so that the block after it is printed
      // rather than lost between table lines.
      if (first) break;
      fence = f;
      continue;
    }
    std::string_view t = trim(lines[i].text);
    if (is_table_line(t)) {
      if (!first) first = i;
      last = i;
    } else if (first) {
      break;
    }
  }
  if (!first) return std::nullopt;

  MarkdownTableRun run;
  for (std::size_t i = 0; i < *first; ++i) run.before.emplace_back(lines[i].text);
  for (std::size_t i = *first; i <= last; ++i) run.lines.emplace_back(lines[i].text);
  run.is_table = run.lines.size() >= 2 && looks_like_separator(run.lines[1]);
  run.ends_with_newline = lines[last].next != std::string_view::npos;
  if (run.ends_with_newline && lines[last].next < content.size()) run.rest = lines[last].next;
  return run;
}

std::string print_table(const std::vector<std::string>& lines, std::optional<std::size_t> width) {
  term::Table table;
  std::vector<term::Align> alignments;
  bool header_seen = false;
  for (const auto& line : lines) {
    auto cells = split_table_row(line);
    if (is_separator_row(cells)) {
      alignments.clear();
      for (const auto& cell : cells) alignments.push_back(column_alignment(cell));
      continue;
    }
    if (!header_seen) {
      table.set_header(std::move(cells));
      header_seen = true;
    } else {
      table.add_row(std::move(cells));
    }
  }
  for (std::size_t c = 0; c < alignments.size(); ++c) table.set_alignment(c, alignments[c]);
  term::TableOptions options;
  options.style = term::TableStyle::Markdown;
  options.max_width = width;
  return table.render(options);
}

namespace {

// `render_markdown` of text already cleaned (the buffer's releases are).
std::string render_cleaned(std::string_view text, Theme theme, const MarkdownTarget& target, LineContext at) {
  if (!target.terminal) return std::string(text);

  // The palette name is looked up once per print.
  const Palette& palette = palette_for(theme);
  const bool color = highlighter_colors(target.colors);
  auto highlighted = [&](std::string_view piece) { return highlight_markdown(piece, palette, color); };
  std::string out;
  std::string_view rest = text;
  if (at.kind != LineKind::LineStart) {
    // The rest of a line printed before: no table or fence can start there.
    std::size_t nl = rest.find('\n');
    std::size_t cut = nl == std::string_view::npos ? rest.size() : nl + 1;
    out += highlight_markdown(rest.substr(0, cut), palette, color, at);
    rest.remove_prefix(cut);
  }
  while (true) {
    auto run = rest.find('|') == std::string_view::npos ? std::nullopt : extract_markdown_table(rest);
    if (!run || (!run->is_table && !run->rest)) {
      out += highlighted(rest);
      break;
    }
    if (!run->is_table) {
      // Pipe lines that make no table are text; a table may still follow.
      out += highlighted(rest.substr(0, *run->rest));
      rest = rest.substr(*run->rest);
      continue;
    }
    // Blank lines before the table count too: the one between two tables
    // keeps them apart.
    if (!run->before.empty()) out += highlighted(join_lines(run->before) + '\n');
    std::string drawn = print_table(run->lines, target.width_of_stdout ? stdout_width() : target.width);
    // The line feed that ended the table's last line stays, so the text after
    // the table starts on a line of its own.
    if (run->ends_with_newline) drawn += '\n';
    out += highlighted(drawn);
    if (!run->rest) break;
    rest = rest.substr(*run->rest);
  }
  return out;
}

void write_markdown(std::string_view out, const MarkdownTarget& target) {
  if (!target.terminal) {
    term::write_direct(term::Stream::Out, out);
    return;
  }
  term::write(term::Stream::Out, out);
}

// The target the buffer keeps for its reply, standard output's at the
// reply's first print.
const MarkdownTarget& reply_target(MarkdownBuffer& buffer) {
  if (!buffer.target()) buffer.set_target(stdout_target());
  return *buffer.target();
}

}  // namespace

std::string render_markdown(std::string_view content, Theme theme, const MarkdownTarget& target) {
  return render_cleaned(clean_terminal_text(content), theme, target, {});
}

void print_markdown(std::string_view content, Theme theme) {
  MarkdownTarget target = stdout_target();
  write_markdown(render_markdown(content, theme, target), target);
}

std::string render_streamed(MarkdownBuffer& buffer, std::string_view chunk, Theme theme, const MarkdownTarget& target) {
  LineContext at = buffer.line_context();
  auto ready = buffer.push_view(chunk);
  return ready ? render_cleaned(*ready, theme, target, at) : std::string();
}

std::string render_rest(MarkdownBuffer& buffer, Theme theme, const MarkdownTarget& target) {
  LineContext at = buffer.line_context();
  std::string text = buffer.release_rest();
  return text.empty() ? std::string() : render_cleaned(text, theme, target, at);
}

void print_markdown_streamed(MarkdownBuffer& buffer, std::string_view chunk, Theme theme) {
  LineContext at = buffer.line_context();
  auto ready = buffer.push_view(chunk);
  if (!ready) return;
  const MarkdownTarget& target = reply_target(buffer);
  // Text for a pipe is written as released, without a copy.
  if (!target.terminal) {
    write_markdown(*ready, target);
    return;
  }
  write_markdown(render_cleaned(*ready, theme, target, at), target);
}

void flush_markdown_buffer_current_theme(MarkdownBuffer& buffer) {
  // Emptying the buffer forgets its target (and where in a line it was).
  MarkdownTarget target = reply_target(buffer);
  std::string out = render_rest(buffer, current_theme(), target);
  if (!out.empty()) write_markdown(out, target);
}

}  // namespace nuvex::cli::output
