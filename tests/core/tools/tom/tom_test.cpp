#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/tools/pext_fixture.hpp"
#include "core/tools/register.hpp"
#include "core/tools/tom/tom_client.hpp"
#include "fakes/scoped_env.hpp"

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

// Each part keeps at most 65536 bytes, ending on a whole character.
TEST_F(TomClientTest, PartsAreBoundedInBytesOnACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";
  std::string wide;
  while (wide.size() < 100000) wide += euro;
  // 65535 bytes, then a character the 65536-byte bound cuts.
  std::string cut(65535, 'b');
  cut += euro;
  cut += std::string(100000 - cut.size(), 'c');
  struct Case {
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {std::string(70000, 'a'), std::string(65536, 'a')},
      {std::string(65536, 'a'), std::string(65536, 'a')},
      {std::string(65533, 'a') + euro, std::string(65533, 'a') + euro},
      {cut, std::string(65535, 'b')},
      {wide, wide.substr(0, 65535)},
  };
  // Sizes first: a difference then shows as two numbers, not two long texts.
  const auto expect_kept = [&](const std::string& kept, const std::string& what) {
    const std::string got = client.get_moim(session_id, {}).value_or("");
    EXPECT_EQ(got.size(), kept.size()) << what;
    EXPECT_TRUE(got == kept) << what;
  };
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.text.size()) + " bytes";
    {
      testing::ScopedEnv text("NUVEX_MOIM_MESSAGE_TEXT", c.text.c_str());
      expect_kept(c.kept, "text of " + size);
    }
    // The file is read up to 65536 bytes; a character that bound cuts reads
    // as a replacement character, which the byte limit then drops.
    testing::ScopedEnv file_part("NUVEX_MOIM_MESSAGE_FILE", file("big.md", c.text).c_str());
    expect_kept(c.kept, "file of " + size);
  }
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
