#include "cli/commands/skills/skills_list.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "cli/commands/current_dir.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/skills/installed_skills.hpp"
#include "token_counter/token_counter.hpp"
#include "term/style.hpp"

namespace nuvex::cli::skills {

namespace {

constexpr std::array<std::string_view, 5> kHeaders = {"Name", "Description", "Description tokens", "Content tokens",
                                                      "Location"};
constexpr std::string_view kSeparator = " | ";
constexpr std::string_view kEllipsis = "...";
constexpr std::size_t kPreviewLimit = 50;
constexpr std::size_t kPreviewKept = 47;

std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// The end of the extended grapheme cluster (or escape sequence) at `pos`.
std::size_t cluster_end(std::string_view text, std::size_t pos) {
  if (text[pos] == '\x1b') return pos + term::escape_sequence_at(text, pos).length;
  utf8proc_int32_t state = 0;
  auto first = base::decode_code_point(text, pos);
  std::size_t end = pos + first.size;
  if (!first.valid) return end;
  auto previous = static_cast<utf8proc_int32_t>(first.value);
  while (end < text.size() && text[end] != '\x1b') {
    auto next = base::decode_code_point(text, end);
    if (!next.valid) break;
    const auto cp = static_cast<utf8proc_int32_t>(next.value);
    if (utf8proc_grapheme_break_stateful(previous, cp, &state)) break;
    previous = cp;
    end += next.size;
  }
  return end;
}

}  // namespace

std::string description_preview(std::string_view description) {
  std::string line = base::collapse_white_space(description);
  if (base::count_code_points(line) <= kPreviewLimit) return line;
  line.resize(base::code_point_offset(line, kPreviewKept));
  return line + std::string(kEllipsis);
}

ColumnWidths column_widths(const std::vector<SkillRow>& rows, std::optional<std::size_t> terminal_width) {
  ColumnWidths widths{};
  for (std::size_t i = 0; i < widths.size(); ++i) {
    widths[i] = term::display_width(kHeaders[i]);
    for (const auto& row : rows) widths[i] = std::max(widths[i], term::display_width(row[i]));
  }
  if (!terminal_width) return widths;
  std::size_t remaining = minus(*terminal_width, 4 * term::display_width(kSeparator));
  remaining = minus(minus(remaining, widths[2]), widths[3]);
  widths[0] = std::min(widths[0], minus(remaining, 8));
  remaining = minus(remaining, widths[0]);
  widths[1] = std::min(widths[1], minus(remaining, 4));
  remaining = minus(remaining, widths[1]);
  widths[4] = std::min(widths[4], remaining);
  return widths;
}

std::string pad_to_display_width(std::string_view text, std::size_t width) {
  std::string out(text);
  out.append(minus(width, term::display_width(text)), ' ');
  return out;
}

std::string truncate_to_display_width(std::string_view text, std::size_t width) {
  if (term::display_width(text) <= width) return std::string(text);
  if (width < 4) return std::string(width, '.');
  std::string out;
  std::size_t used = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = cluster_end(text, pos);
    const std::string_view cluster = text.substr(pos, end - pos);
    const std::size_t w = term::display_width(cluster);
    if (used + w + kEllipsis.size() > width) break;
    out += cluster;
    used += w;
    pos = end;
  }
  return out + std::string(kEllipsis);
}

std::string format_line(const SkillRow& cells, const ColumnWidths& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += kSeparator;
    // The token counts are never cut: their columns are as wide as they are.
    const bool cut = i != 2 && i != 3;
    line += pad_to_display_width(cut ? truncate_to_display_width(cells[i], widths[i]) : cells[i], widths[i]);
  }
  return line;
}

std::string header_line(const ColumnWidths& widths, std::optional<std::size_t> terminal_width) {
  return skill_line({std::string(kHeaders[0]), std::string(kHeaders[1]), std::string(kHeaders[2]),
                     std::string(kHeaders[3]), std::string(kHeaders[4])},
                    widths, terminal_width);
}

std::string skill_line(const SkillRow& row, const ColumnWidths& widths, std::optional<std::size_t> terminal_width) {
  std::string line = format_line(row, widths);
  return terminal_width ? truncate_to_display_width(line, *terminal_width) : line;
}

base::Result<void> handle_skills_list() {
  const auto dir = NUVEX_TRY(current_dir());
  const auto width = output::stdout_terminal_width();
  auto installed = nuvex::skills::list_installed_skills(dir);
  std::ranges::stable_sort(installed, {}, &nuvex::skills::InstalledSkill::name);

  std::vector<SkillRow> rows;
  if (!installed.empty()) {
    // One counter for the whole listing; its vocabulary loads only when a
    // skill needs counting.
    auto counter = NUVEX_TRY(token_counter::create_token_counter());
    rows.reserve(installed.size());
    // Names, descriptions and paths come from the skill files of whatever
    // repository is checked out here: shown without their control characters.
    for (const auto& skill : installed)
      rows.push_back({output::sanitize_terminal_line(skill.name),
                      description_preview(output::clean_terminal_text(skill.description)),
                      std::to_string(counter.count_tokens(skill.description)),
                      std::to_string(counter.count_tokens(skill.content)),
                      output::sanitize_terminal_line(skill.path.native())});
  }
  const ColumnWidths widths = column_widths(rows, width);
  std::string out = header_line(widths, width) + "\n";
  for (const auto& row : rows) out += skill_line(row, widths, width) + "\n";
  term::write_direct(term::Stream::Out, out);
  return {};
}

}  // namespace nuvex::cli::skills
