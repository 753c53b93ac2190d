#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/tools/register.hpp"
#include "core/tools/tom/tom_client.hpp"
#include "fakes/scoped_env.hpp"
#include "pext_fixture.hpp"

namespace nuvex::tools::tom {
namespace {

class TomClientTest : public testing_support::PlatformExtensionTest {
 protected:
  TomClientTest() : client(context) {}

  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto path = work.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  TomClient client;
};

TEST_F(TomClientTest, JoinsTheTextAndTheFile) {
  EXPECT_EQ(client.get_moim(session_id, {}), std::nullopt);
  {
    testing::ScopedEnv text("NUVEX_MOIM_MESSAGE_TEXT", "  \t ");
    EXPECT_EQ(client.get_moim(session_id, {}), std::nullopt);
  }
  testing::ScopedEnv text("NUVEX_MOIM_MESSAGE_TEXT", " Remember the milk ");
  EXPECT_EQ(client.get_moim(session_id, {}), " Remember the milk ");
  {
    testing::ScopedEnv blank_file("NUVEX_MOIM_MESSAGE_FILE", file("blank.md", " \n\n").c_str());
    EXPECT_EQ(client.get_moim(session_id, {}), " Remember the milk ");
  }
  {
    testing::ScopedEnv missing("NUVEX_MOIM_MESSAGE_FILE", (work.path() / "absent.md").c_str());
    EXPECT_EQ(client.get_moim(session_id, {}), " Remember the milk ");
  }
  testing::ScopedEnv notes("NUVEX_MOIM_MESSAGE_FILE", file("notes.md", "- ship it\n").c_str());
  EXPECT_EQ(client.get_moim(session_id, {}), " Remember the milk \n- ship it\n");
  // Read anew on every turn.
  file("notes.md", "changed");
  EXPECT_EQ(client.get_moim(session_id, {}), " Remember the milk \nchanged");
}

// The store reads text settings from the environment as they stand.
TEST_F(TomClientTest, EnvironmentTextIsTakenAsItStands) {
  for (const char* value : {"42", "true", "[1]"}) {
    testing::ScopedEnv text("NUVEX_MOIM_MESSAGE_TEXT", value);
    EXPECT_EQ(client.get_moim(session_id, {}), value);
  }
}

TEST_F(TomClientTest, PartsAreBoundedInCharactersAndTheFileInBytes) {
  testing::ScopedEnv text("NUVEX_MOIM_MESSAGE_TEXT", std::string(70000, 'a').c_str());
  EXPECT_EQ(client.get_moim(session_id, {}), std::string(65536, 'a'));

  // A three-byte character that the 65536-byte bound cuts reads as one
  // replacement character, which the character limit keeps.
  const std::string euro = "\xe2\x82\xac";
  std::string cut(65535, 'b');
  cut += euro;
  cut += std::string(100000 - cut.size(), 'c');
  testing::ScopedEnv no_text("NUVEX_MOIM_MESSAGE_TEXT", nullptr);
  testing::ScopedEnv big("NUVEX_MOIM_MESSAGE_FILE", file("big.md", cut).c_str());
  EXPECT_EQ(client.get_moim(session_id, {}), std::string(65535, 'b') + "\xef\xbf\xbd");

  // Multi-byte text: at most 65536 bytes are read, all of them kept.
  std::string wide;
  while (wide.size() < 100000) wide += euro;
  file("big.md", wide);
  auto part = client.get_moim(session_id, {});
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, wide.substr(0, 65535) + "\xef\xbf\xbd");
}

TEST_F(TomClientTest, AFifoWithoutAWriterAddsNothing) {
  const auto fifo = work.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::ScopedEnv path("NUVEX_MOIM_MESSAGE_FILE", fifo.c_str());
  EXPECT_EQ(client.get_moim(session_id, {}), std::nullopt);
}

TEST_F(TomClientTest, AFileUnderHomeIsFoundByTilde) {
  std::filesystem::create_directories(fakes::SettingsRoot::home() / "notes");
  std::ofstream(fakes::SettingsRoot::home() / "notes" / "tom.md") << "from home";
  testing::ScopedEnv path("NUVEX_MOIM_MESSAGE_FILE", "~/notes/tom.md");
  EXPECT_EQ(client.get_moim(session_id, {}), "from home");
}

TEST_F(TomClientTest, HasNoToolsAndAnnouncesNothing) {
  auto listed = client.list_tools(session_id, std::nullopt, {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->tools.empty());
  auto called = client.call_tool(call_context(), "anything", std::nullopt, {});
  ASSERT_TRUE(called);
  EXPECT_EQ(text_of(*called), "tom has no tools (called: anything)");
  EXPECT_EQ(called->is_error, true);
  auto info = client.get_info();
  EXPECT_EQ(base::to_compact(info->capabilities), "{}");
  EXPECT_EQ(base::to_compact(*info->server_info), R"({"name":"tom","version":"1.0.0","title":"Top Of Mind"})");
  EXPECT_EQ(client.get_instructions(session_id, "/"), std::nullopt);
  EXPECT_NE(agents::extension_manager::platform_extension_factory("tom").value()(context), nullptr);
}

}  // namespace
}  // namespace nuvex::tools::tom
