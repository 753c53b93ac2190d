#include "core/skills/supporting_files.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::skills {
namespace {

namespace fs = std::filesystem;
using nuvex::testing::ScopedEnv;

constexpr std::string_view kFooter = "\n\n---\nFile loaded into context.";

class SupportingFileTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    fakes::write_file(skill / "a.sh", "echo hi\n");
    fakes::write_file(skill / "sub" / "b.md", "\u00e9\u00e9\u00e9\u00e9");  // four characters
    fs::create_symlink(skill / "a.sh", skill / "alias.sh");
  }
  fakes::TempDir dir{"nuvex-skill"};
  fs::path skill = fs::canonical(dir.path());
};

TEST_F(SupportingFileTest, WrapsTheFileInAHeaderAndFooter) {
  ScopedEnv unset("NUVEX_MAX_TOOL_RESPONSE_SIZE", nullptr);
  EXPECT_EQ(load_supporting_file(skill, "a.sh", "my-skill/a.sh").value(),
            "# Loaded: my-skill/a.sh\n\necho hi\n" + std::string(kFooter));
  // A setting that does not read as a number leaves the default in force.
  ScopedEnv garbage("NUVEX_MAX_TOOL_RESPONSE_SIZE", "lots");
  EXPECT_TRUE(load_supporting_file(skill, "./sub/b.md", "my-skill/sub/b.md").has_value());
}

TEST_F(SupportingFileTest, TheWholeResultStaysWithinTheToolResponseLimit) {
  // "# Loaded: " (10) + "skill/b.md" (10) + two line ends + the footer (31).
  const std::string display = "skill/b.md";
  {
    ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "50");
    const auto r = load_supporting_file(skill, "sub/b.md", display);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "maximum tool response size of 50 characters is too small to load 'skill/b.md'");
  }
  {
    ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "57");  // room for exactly four characters
    const auto r = load_supporting_file(skill, "sub/b.md", display);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(base::count_code_points(*r), 57u);
  }
  {
    ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "56");
    const auto r = load_supporting_file(skill, "sub/b.md", display);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "supporting file exceeds the maximum size of 3 characters");
  }
}

TEST_F(SupportingFileTest, RefusesLinksFoldersAndPathsOutOfTheSkill) {
  struct Case {
    fs::path relative;
    std::string message;
  };
  const Case cases[] = {
      {"alias.sh", std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
      {"sub", "supporting file is not a regular file"},
      {"../a.sh", "supporting file path must stay within the skill directory"},
      {"missing.md", std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const auto& c : cases) {
    const auto r = load_supporting_file(skill, c.relative, "my-skill/" + c.relative.string());
    ASSERT_FALSE(r.has_value()) << c.relative;
    EXPECT_EQ(r.error().message(), c.message) << c.relative;
  }
}

}  // namespace
}  // namespace nuvex::skills
