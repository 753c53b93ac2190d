#pragma once

// `nuvex skills list`: one table of the skills the agent can load here, with
// each one's name, a one-line preview of its description, the tokens its
// description and content cost, and where it lies; fitted to the width of
// the terminal when standard output is one, at its natural width otherwise.
// Widths are display columns: escape sequences count nothing, wide
// characters two, and cells are cut between grapheme clusters.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::cli::skills {

// Name, description preview, description tokens, content tokens, location.
using SkillRow = std::array<std::string, 5>;
using ColumnWidths = std::array<std::size_t, 5>;

// The description on one line (white space runs become one space), cut to
// 47 characters and "..." when longer than 50.
std::string description_preview(std::string_view description);
// Header and cell widths; with a terminal width the name, description and
// location columns give way, the token columns never.
ColumnWidths column_widths(const std::vector<SkillRow>& rows, std::optional<std::size_t> terminal_width);
std::string format_line(const SkillRow& cells, const ColumnWidths& widths);
std::string header_line(const ColumnWidths& widths, std::optional<std::size_t> terminal_width);
std::string skill_line(const SkillRow& row, const ColumnWidths& widths, std::optional<std::size_t> terminal_width);
std::string pad_to_display_width(std::string_view text, std::size_t width);
// Whole clusters and "..." within `width`; `width` full stops below 4.
std::string truncate_to_display_width(std::string_view text, std::size_t width);

// The command: the table on standard output.
base::Result<void> handle_skills_list();

}  // namespace nuvex::cli::skills
