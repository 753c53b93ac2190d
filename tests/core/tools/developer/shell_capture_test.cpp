#include "core/tools/developer/shell_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace nuvex::tools::developer {
namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The spill rules by brute force: the text, whether it is cut, and its tail.
std::string expected_tail(const std::vector<std::string>& lines) {
  const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string tail = join({lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()});
  if (tail.size() <= kTailBytes) return tail;
  std::size_t begin = tail.size() - kTailBytes;
  while (begin < tail.size() && (static_cast<unsigned char>(tail[begin]) & 0xC0) == 0x80) ++begin;
  return tail.substr(begin);
}

TEST(CapturedText, KeepsTextsWithinTheLimitsWholeAndCutsLongerOnesToTheirTail) {
  const std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  auto numbered = [](std::size_t n, std::size_t width) {
    std::vector<std::string> lines;
    for (std::size_t i = 1; i <= n; ++i) lines.push_back(fmt::format("{:0{}}", i, width));
    return lines;
  };
  // A last line of 5000 two-byte characters and one "y": byte 10000 from the
  // end falls inside a character.
  std::vector<std::string> split_char(300, repeat("x", 199));
  split_char.back() = repeat(e_acute, 5000) + "y";
  std::vector<std::string> at_limits(2000, repeat("x", 24));
  at_limits.front() += "x";

  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> message;  // none: kept whole
  } cases[] = {
      {"at both limits", at_limits, std::nullopt},
      {"one line over", numbered(2001, 1), "Output exceeded 2000 line limit (2001 lines total)."},
      {"bytes over", numbered(100, 999), "Output exceeded 50000 byte limit (99999 bytes total)."},
      {"one byte over", {repeat("z", 50001)}, "Output exceeded 50000 byte limit (50001 bytes total)."},
      {"character on the tail's edge", split_char, "Output exceeded 50000 byte limit (69801 bytes total)."},
      {"empty lines", std::vector<std::string>(2001, ""), "Output exceeded 2000 line limit (2001 lines total)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fakes::TempDir dir("nuvex-capture");
    const std::string text = join(c.lines);
    auto result = [&] {
      CapturedText captured(dir.path(), ".t-");
      for (const auto& line : c.lines) captured.add(line + "\n");
      EXPECT_EQ(captured.lines(), c.lines.size());
      EXPECT_EQ(captured.bytes(), text.size());
      return captured.finish("stdout-3");
    }();
    ASSERT_TRUE(result) << result.error();
    if (!c.message) {
      EXPECT_EQ(result->kept, text);
      EXPECT_FALSE(result->truncation);
      EXPECT_TRUE(fakes::list_dir(dir.path()).empty());
      continue;
    }
    EXPECT_EQ(result->kept, expected_tail(c.lines));
    EXPECT_LE(result->kept.size(), kTailBytes);
    if (c.lines.back().ends_with("y")) {
      EXPECT_EQ(result->kept.size(), kTailBytes - 1);
    }
    ASSERT_TRUE(result->truncation);
    EXPECT_EQ(result->truncation->message, *c.message);
    EXPECT_FALSE(result->truncation->file_capped);
    EXPECT_EQ(result->truncation->path, dir / "stdout-3");
    // The temporary file became the slot's file, holding the whole text.
    EXPECT_EQ(fakes::list_dir(dir.path()), std::vector<std::string>{"stdout-3"});
    EXPECT_EQ(fakes::read_file(dir / "stdout-3"), text);
  }
}

TEST(CapturedText, ALineInPiecesIsOneLineAndAnEndlessOneKeepsOnlyItsEnd) {
  const fakes::TempDir dir("nuvex-capture");
  CapturedText captured(dir.path(), ".t-");
  captured.add("head\na");
  // 3 MiB without a newline.
  const std::string piece(65536, 'b');
  for (int i = 0; i < 48; ++i) captured.add(piece);
  captured.add("end\n");
  EXPECT_EQ(captured.lines(), 2u);
  auto result = captured.finish("output-0");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kept, std::string(kTailBytes - 3, 'b') + "end");
  EXPECT_EQ(fs::file_size(dir / "output-0"), 4 + 1 + 1 + 48 * piece.size() + 3);
}

TEST(CapturedText, AnOverflowFileStopsAtItsCapAndSaysSo) {
  const fakes::TempDir dir("nuvex-capture");
  CapturedText captured(dir.path(), ".t-");
  const std::string line(1 << 20, 'y');
  for (int i = 0; i < 40; ++i) captured.add(line + "\n");
  auto result = captured.finish("stdout-1");
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->truncation);
  EXPECT_TRUE(result->truncation->file_capped);
  EXPECT_EQ(fs::file_size(dir / "stdout-1"), kMaxOverflowFileBytes);
  EXPECT_EQ(truncation_notice(*result->truncation),
            "[Output exceeded 50000 byte limit (41943079 bytes total). First 33554432 bytes of the output saved to " +
                (dir / "stdout-1").string() +
                ". Read it with shell commands like `head`, `tail`, or `sed -n '100,200p'` up to 2000 lines at a "
                "time.]");
}

TEST(CapturedText, AnUnfinishedSpillLeavesNoFileAndAFailedOneIsReported) {
  const fakes::TempDir dir("nuvex-capture");
  {
    CapturedText captured(dir.path(), ".t-");
    captured.add(std::string(60000, 'x') + "\n");
    EXPECT_EQ(fakes::list_dir(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(fakes::list_dir(dir.path()).empty());

  CapturedText nowhere(dir / "missing", ".t-");
  nowhere.add(std::string(60000, 'x') + "\n");
  auto result = nowhere.finish("stdout-0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to write output buffer: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nuvex::tools::developer
