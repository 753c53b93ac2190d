#include "term/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::term {
namespace {

TEST(History, KeepsTheNewestEntriesAndSkipsARepeatOfTheLast) {
  History h;
  EXPECT_TRUE(h.add("a"));
  EXPECT_FALSE(h.add("a"));
  EXPECT_TRUE(h.add("b"));
  EXPECT_TRUE(h.add("a"));  // only the newest entry counts as a repeat
  EXPECT_FALSE(h.add(""));
  EXPECT_EQ(h.entries(), (std::deque<std::string>{"a", "b", "a"}));

  History full;
  for (int i = 0; i < 150; ++i) full.add("entry " + std::to_string(i));
  ASSERT_EQ(full.size(), 100u);
  EXPECT_EQ(full.at(0), "entry 50");
  EXPECT_EQ(full.at(99), "entry 149");
}

TEST(History, EncodesEntriesAsOneRecordEach) {
  struct Case {
    std::string entry;
    std::string record;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"two\nlines", "two\\nlines"},
      {"crlf\r\n", "crlf\\r\\n"},
      {"back\\slash", "back\\\\slash"},
      {"\\n literally", "\\\\n literally"},
      {"ends with \\", "ends with \\\\"},
      {"漢字 ✓", "漢字 ✓"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(History::encode_entry(c.entry), c.record);
    EXPECT_EQ(History::decode_entry(c.record), c.entry);
  }
  // Escapes we never write are kept as they stand.
  EXPECT_EQ(History::decode_entry("a\\tb\\"), "a\\tb\\");
}

TEST(History, SavesAndLoadsEntriesWithLineBreaks) {
  fakes::TempDir dir;
  History h;
  h.add("first");
  h.add("a\nmulti-line\nentry");
  h.add("back\\slash\r");
  ASSERT_TRUE(h.save(dir / "history.txt"));
  EXPECT_EQ(fakes::read_file(dir / "history.txt"), "first\na\\nmulti-line\\nentry\nback\\\\slash\\r\n");
  EXPECT_EQ(fakes::mode_of(dir / "history.txt") & 0777, 0600u);
  EXPECT_EQ(fakes::list_dir(dir.path()), std::vector<std::string>{"history.txt"});  // no temporary file left

  History loaded;
  loaded.add("replaced");
  ASSERT_TRUE(loaded.load(dir / "history.txt"));
  EXPECT_EQ(loaded.entries(), h.entries());
}

TEST(History, LoadingAppliesTheRulesOfAdd) {
  fakes::TempDir dir;
  std::string text = "dup\ndup\n\n";
  for (int i = 0; i < 120; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "last without line end";
  fakes::write_file(dir / "h", text);
  History h;
  ASSERT_TRUE(h.load(dir / "h"));
  ASSERT_EQ(h.size(), 100u);
  EXPECT_EQ(h.at(0), "line 21");
  EXPECT_EQ(h.at(98), "line 119");
  EXPECT_EQ(h.at(99), "last without line end");
}

TEST(History, FileErrorsAreReported) {
  fakes::TempDir dir;
  History h;
  h.add("kept");
  auto missing = h.load(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
  EXPECT_EQ(h.size(), 1u);  // a failed load leaves the entries alone
  EXPECT_FALSE(h.save(dir / "no-such-folder" / "h"));
}

}  // namespace
}  // namespace nuvex::term
