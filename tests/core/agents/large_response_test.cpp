#include "core/agents/large_response_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::agents::large_response_handler {
namespace {

namespace fs = std::filesystem;
using nuvex::testing::ScopedEnv;

constexpr std::string_view kNoticeStart = "The response returned from the tool call was larger (";
constexpr std::string_view kNoticeMiddle =
    " characters) and is stored in the file which you can use other tools to examine or search in: ";

mcp::TextContent text_item(std::string text) { return mcp::TextContent{std::move(text), std::nullopt, std::nullopt}; }

ToolCallOutcome result_of(std::vector<mcp::Content> content) {
  mcp::CallToolResult result;
  result.content = std::move(content);
  return result;
}

const std::string& text_of(const ToolCallOutcome& outcome, std::size_t i) {
  return std::get<mcp::TextContent>(outcome->content.at(i)).text;
}

// The file a notice names, or nothing when the text is no notice.
std::optional<fs::path> noticed_file(const std::string& text, std::size_t characters) {
  const std::string head = std::string(kNoticeStart) + std::to_string(characters) + std::string(kNoticeMiddle);
  if (!text.starts_with(head)) return std::nullopt;
  return fs::path(text.substr(head.size()));
}

class LargeResponseTest : public fakes::SettingsRootTest {
 protected:
  std::string process_one(std::string text, std::string_view session = "s-1") {
    return text_of(process_tool_response(result_of({text_item(std::move(text))}), session), 0);
  }
};

TEST_F(LargeResponseTest, LimitCountsCharactersNotBytes) {
  struct Case {
    const char* limit;  // nullptr: unset
    std::string text;
    std::optional<std::size_t> spilled_characters;
  };
  const std::string default_size(kDefaultMaxToolResponseSize, 'a');
  const std::vector<Case> cases = {
      {"5", "abcde", std::nullopt},
      {"5", "abcdef", 6},
      {"5", "\u00e9\u00e9\u00e9\u00e9\u00e9", std::nullopt},  // 10 bytes, 5 characters
      {"5", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 6},
      {"5", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", std::nullopt},  // 20 bytes
      {"0", "", std::nullopt},
      {"0", "a", 1},
      {nullptr, default_size, std::nullopt},
      {nullptr, default_size + "a", kDefaultMaxToolResponseSize + 1},
      {"not a number", default_size, std::nullopt},
      {"-3", default_size + "a", kDefaultMaxToolResponseSize + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("limit ") + (c.limit ? c.limit : "unset") + ", " + std::to_string(c.text.size()) +
                 " bytes");
    ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", c.limit);
    const std::string out = process_one(c.text);
    if (!c.spilled_characters) {
      EXPECT_EQ(out, c.text);
      continue;
    }
    auto file = noticed_file(out, *c.spilled_characters);
    ASSERT_TRUE(file) << out.substr(0, 200);
    EXPECT_EQ(fakes::read_file(*file), c.text);
  }
}

TEST_F(LargeResponseTest, FilesAreOwnerOnlyInTheSessionsOwnFolder) {
  ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "3");
  auto file = noticed_file(process_one("long text"), 9);
  ASSERT_TRUE(file);

  const fs::path folder = config::Paths::state_dir() / "tool_responses" / "s-1";
  EXPECT_EQ(file->parent_path(), folder);
  EXPECT_EQ(session_folder("s-1"), folder);
  const std::string name = file->filename().string();
  ASSERT_EQ(name.size(), std::string("nuvex_mcp_response_").size() + 6 + 4);
  EXPECT_TRUE(name.starts_with("nuvex_mcp_response_"));
  EXPECT_TRUE(name.ends_with(".txt"));
  EXPECT_EQ(fakes::mode_of(*file), 0600u);
  EXPECT_EQ(fakes::mode_of(folder), 0700u);
  EXPECT_EQ(fakes::mode_of(folder.parent_path()), 0700u);
  EXPECT_EQ(fakes::list_dir(folder), std::vector<std::string>{name});  // nothing else left behind
}

TEST_F(LargeResponseTest, ExistingFolderIsNarrowedToOwnerOnly) {
  ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "3");
  const fs::path folder = session_folder("s-1");
  fs::create_directories(folder);
  fakes::set_mode(folder, 0755);
  ASSERT_TRUE(noticed_file(process_one("long text"), 9));
  EXPECT_EQ(fakes::mode_of(folder), 0700u);
}

TEST_F(LargeResponseTest, SessionIdsBecomeSafeFolderNames) {
  const fs::path dir = config::Paths::state_dir() / "tool_responses";
  EXPECT_EQ(responses_dir(), dir);
  EXPECT_EQ(session_folder("20250101_1-ab_X"), dir / "20250101_1-ab_X");
  EXPECT_EQ(session_folder("../etc"), dir / "___etc");
  EXPECT_EQ(session_folder("a/b c.\u00e9"), dir / "a_b_c__");  // one "_" per character
  EXPECT_EQ(session_folder("a\xff"), dir / "a_");
  EXPECT_EQ(session_folder(""), dir / "_");
}

TEST_F(LargeResponseTest, EachLongTextItemGetsItsOwnFileInOrder) {
  ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "4");
  const std::string image_data(64, 'A');
  mcp::CallToolResult result;
  result.content = {text_item("first long"), text_item("ok"),
                    mcp::ImageContent{image_data, "image/png", std::nullopt, std::nullopt}, text_item("second long")};
  result.structured_content = base::Json{{"k", 1}};
  result.is_error = true;
  result.meta = base::Json{{"m", 2}};

  auto out = process_tool_response(result, "s-1");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->content.size(), 4u);
  auto first = noticed_file(text_of(out, 0), 10);
  auto second = noticed_file(text_of(out, 3), 11);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fakes::read_file(*first), "first long");
  EXPECT_EQ(fakes::read_file(*second), "second long");
  EXPECT_EQ(text_of(out, 1), "ok");
  EXPECT_EQ(out->content[2], result.content[2]);
  EXPECT_EQ(out->structured_content, result.structured_content);
  EXPECT_EQ(out->is_error, result.is_error);
  EXPECT_EQ(out->meta, result.meta);
}

// An error's text reaches the model as the call's result, as output does:
// over the limit, it goes to a file; its code and data stay.
TEST_F(LargeResponseTest, ALongErrorMessageGoesToAFileAsOutputDoes) {
  ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "4");
  const ToolCallOutcome shorter = std::unexpected(mcp::ErrorData{-32603, "four", std::nullopt});
  EXPECT_EQ(process_tool_response(shorter, "s-1"), shorter);

  const ToolCallOutcome error = std::unexpected(mcp::ErrorData{-32603, std::string(100, 'x'), base::Json{{"d", 1}}});
  const auto out = process_tool_response(error, "s-1");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, -32603);
  EXPECT_EQ(out.error().data, error.error().data);
  const std::string head = "The error returned from the tool call was larger (100" + std::string(kNoticeMiddle);
  ASSERT_TRUE(out.error().message.starts_with(head)) << out.error().message;
  EXPECT_EQ(fakes::read_file(out.error().message.substr(head.size())), std::string(100, 'x'));
  EXPECT_EQ(store_when_long("four", "The reason", "s-1"), "four");
  const std::string reason = store_when_long("a reason", "The reason the hook gave", "s-1");
  const std::string reason_head = "The reason the hook gave was larger (8" + std::string(kNoticeMiddle);
  ASSERT_TRUE(reason.starts_with(reason_head)) << reason;
  EXPECT_EQ(fakes::read_file(reason.substr(reason_head.size())), "a reason");
}

TEST_F(LargeResponseTest, UnwritableFolderKeepsTheTextBehindAWarning) {
  ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "3");
  fakes::write_file(responses_dir(), "a file where the folder goes");
  const std::string out = process_one("long text");
  EXPECT_EQ(out, "Warning: Failed to write large response to file: Failed to create folder \"" +
                     responses_dir().string() + "\": Not a directory. Showing full content instead.\n\nlong text");
}

TEST_F(LargeResponseTest, SessionFolderIsRemovedWhenTheSessionEnds) {
  ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "3");
  ASSERT_TRUE(noticed_file(process_one("long text", "ending"), 9));
  ASSERT_TRUE(noticed_file(process_one("long text", "staying"), 9));
  remove_session_folder("ending");
  remove_session_folder("never-spilled");
  EXPECT_EQ(fakes::list_dir(responses_dir()), std::vector<std::string>{"staying"});
}

TEST_F(LargeResponseTest, SweepRemovesFoldersUntouchedForAWeek) {
  ScopedEnv limit("NUVEX_MAX_TOOL_RESPONSE_SIZE", "3");
  for (const char* session : {"old", "recent"}) ASSERT_TRUE(noticed_file(process_one("long text", session), 9));
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(session_folder("old"), now - std::chrono::hours(24 * 8));
  fs::last_write_time(session_folder("recent"), now - std::chrono::hours(24 * 6));
  // Only real folders are swept: not a stray file, nor a link to a folder elsewhere.
  fakes::TempDir elsewhere;
  fakes::write_file(elsewhere / "keep.txt", "keep");
  fs::last_write_time(elsewhere.path(), now - std::chrono::hours(24 * 30));
  fs::create_directory_symlink(elsewhere.path(), responses_dir() / "link");
  fakes::write_file(responses_dir() / "stray.txt", "x");
  fs::last_write_time(responses_dir() / "stray.txt", now - std::chrono::hours(24 * 30));

  sweep_stale_session_folders();
  EXPECT_EQ(fakes::list_dir(responses_dir()), (std::vector<std::string>{"link", "recent", "stray.txt"}));
  EXPECT_EQ(fakes::read_file(elsewhere / "keep.txt"), "keep");

  fs::remove_all(responses_dir());
  sweep_stale_session_folders();  // nothing to sweep is no failure
}

}  // namespace
}  // namespace nuvex::agents::large_response_handler
