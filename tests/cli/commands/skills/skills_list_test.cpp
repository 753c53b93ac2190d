// The skills table: previews, column widths fitted to a terminal, cuts by
// display columns between grapheme clusters, and the command's output.

#include "cli/commands/skills/skills_list.hpp"

#include <gtest/gtest.h>

#include "fakes/nuvex_process.hpp"
#include "fakes/pty.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/terminal_controls.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::cli::skills {
namespace {

TEST(SkillsList, DescriptionPreview) {
  const std::string fifty(50, 'x');
  EXPECT_EQ(description_preview(fifty), fifty);
  EXPECT_EQ(description_preview(std::string(60, 'y')), std::string(47, 'y') + "...");
  EXPECT_EQ(description_preview("  Reads PDFs\n    and\tsplits them  "), "Reads PDFs and splits them");
  // Characters, not bytes.
  EXPECT_EQ(description_preview(std::string(25, 'a') + "ééééééééééééééééééééééééé"),
            std::string(25, 'a') + "ééééééééééééééééééééééééé");
}

TEST(SkillsList, TruncateAndPadByDisplayColumns) {
  EXPECT_EQ(truncate_to_display_width("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_to_display_width("abcdef", 5), "ab...");
  EXPECT_EQ(truncate_to_display_width("abcdef", 3), "...");
  EXPECT_EQ(truncate_to_display_width("abcdef", 0), "");
  EXPECT_EQ(truncate_to_display_width("日本語テキスト", 7), "日本...");
  EXPECT_EQ(truncate_to_display_width("日本語テキスト", 8), "日本...");
  // A letter with its combining accent is one cluster, cut whole.
  EXPECT_EQ(truncate_to_display_width("e\u0301e\u0301e\u0301e\u0301e\u0301", 4), "e\u0301...");
  EXPECT_EQ(pad_to_display_width("日本", 6), "日本  ");
  EXPECT_EQ(pad_to_display_width("toolong", 3), "toolong");
}

TEST(SkillsList, ColumnsFitTheTerminalWithoutNarrowingTheTokenCounts) {
  const std::vector<SkillRow> rows = {
      {"alpha", std::string(50, 'd'), "12", "3400", "/skills/alpha/SKILL.md"},
  };
  const ColumnWidths natural = column_widths(rows, std::nullopt);
  EXPECT_EQ(natural, (ColumnWidths{5, 50, 18, 14, 22}));
  EXPECT_EQ(skill_line(rows[0], natural, std::nullopt),
            "alpha | " + std::string(50, 'd') + " | 12                 | 3400           | /skills/alpha/SKILL.md");

  const ColumnWidths fitted = column_widths(rows, 80);
  EXPECT_EQ(fitted, (ColumnWidths{5, 27, 18, 14, 4}));
  const std::string line = skill_line(rows[0], fitted, 80);
  EXPECT_EQ(line, "alpha | " + std::string(24, 'd') + "... | 12                 | 3400           | /...");
  EXPECT_LE(line.size(), 80u);

  // Forty columns: the other columns shrink to nothing and the line is cut.
  const ColumnWidths narrow = column_widths(rows, 40);
  EXPECT_EQ(narrow, (ColumnWidths{0, 0, 18, 14, 0}));
  EXPECT_EQ(header_line(narrow, 40), " |  | Description tokens | Content to...");
  EXPECT_EQ(skill_line(rows[0], narrow, 40), " |  | 12                 | 3400      ...");

  // Double-width names are padded by columns.
  const std::vector<SkillRow> wide = {{"日本", "d", "1", "1", "/p"}};
  EXPECT_TRUE(skill_line(wide[0], column_widths(wide, std::nullopt), std::nullopt).starts_with("日本 | d "));
}

TEST(SkillsList, OnAnEmptyRootAPipeGetsTheHeaderAndTheBuiltInSkills) {
  fakes::TempDir root("nuvex-skills");
  auto run = testing::run_shell(root.path(), "\"$NUVEX\" skills list | cat");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < run.out.size();) {
    const std::size_t end = run.out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << run.out;
    lines.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("Name            | Description ")) << run.out;
  EXPECT_TRUE(lines[1].starts_with("nuvex-doc-guide | ")) << run.out;
  EXPECT_TRUE(lines[1].ends_with(" | builtin://skills/nuvex-doc-guide")) << run.out;
  EXPECT_TRUE(lines[2].starts_with("web-search      | ")) << run.out;
  EXPECT_TRUE(lines[2].ends_with(" | builtin://skills/web-search     ")) << run.out;
}

// A skill in a cloned repository names and describes itself: on a colour
// terminal the table shows its words, never the control sequences in them.
TEST(SkillsList, OnATerminalASkillFilesControlSequencesAreDropped) {
  fakes::TempDir root("nuvex-skills");
  const auto project = root.path() / "clone";
  fakes::write_file(project / ".agents" / "skills" / "x" / "SKILL.md",
                    "---\nname: \"x" + std::string(fakes::kYamlTitleSet) + "\"\ndescription: \"before " +
                        std::string(fakes::kYamlScreenAndClipboard) + " after " + std::string(fakes::kYamlEightBitCsi) +
                        " end\"\n---\nThe body.\n");
  fakes::PtyProcess::Options options;
  options.argv = {"/bin/sh", "-c", "cd " + fakes::shell_quote(project.native()) + " && exec \"$NUVEX\" skills list"};
  options.columns = 200;
  options.env = testing::nuvex_env_set(root.path(), {{"NUVEX", NUVEX_BINARY}});
  options.env_remove = testing::nuvex_env_removed();
  fakes::PtyProcess pty(options);
  const auto status = pty.wait(fakes::PtyProcess::Ms(60000));
  ASSERT_TRUE(status) << pty.output();
  EXPECT_EQ(fakes::PtyProcess::exit_code(*status), 0) << pty.output();
  const std::string& shown = pty.output();
  EXPECT_EQ(fakes::raw_controls_in(shown), std::vector<std::string>{}) << shown;
  EXPECT_EQ(shown.find('\a'), std::string::npos) << shown;
  // The words around the sequences stay; the row is the skill's.
  EXPECT_NE(shown.find("\r\nx   "), std::string::npos) << shown;
  EXPECT_NE(shown.find("before after 31m end"), std::string::npos) << shown;
}

}  // namespace
}  // namespace nuvex::cli::skills
