#include <gtest/gtest.h>

#include "core/agents/extension_manager/extension.hpp"
#include "fakes/fake_mcp_client.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using base::Json;
using config::ExtensionConfig;
using fakes::FakeMcpClient;

std::vector<std::string> names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(PublicTools, ExposedRecordsFromEveryPage) {
  auto client = std::make_shared<FakeMcpClient>();
  auto with_meta = FakeMcpClient::tool("search");
  with_meta.meta = Json{{"nuvex_extension", "forged"}, {"ui", Json{{"resourceUri", "ui://x"}}}};
  client->pages = {{FakeMcpClient::tool("read"), with_meta},
                   {FakeMcpClient::tool("hidden"), FakeMcpClient::tool("write")}};
  ExtensionConfig config = ExtensionConfig::Stdio{.name = "My Server!", .available_tools = {"read", "search", "write"}};
  Extension e(config, config, std::nullopt, client);

  auto tools = e.public_tools("s1");
  EXPECT_EQ(names(*tools), (std::vector<std::string>{"myserver___read", "myserver___search", "myserver___write"}));
  EXPECT_EQ((*tools)[1].meta->dump(), R"({"nuvex_extension":"myserver_","ui":{"resourceUri":"ui://x"}})");
  EXPECT_EQ((*tools)[0].meta->dump(), R"({"nuvex_extension":"myserver_"})");
}

TEST(PublicTools, CachedPerSessionAndGeneration) {
  auto client = std::make_shared<FakeMcpClient>();
  client->pages = {{FakeMcpClient::tool("a")}};
  ExtensionConfig config = ExtensionConfig::Stdio{.name = "srv"};
  Extension e(config, config, std::nullopt, client);

  EXPECT_EQ(e.cached_public_tools("s1"), nullptr);
  auto first = e.public_tools("s1");
  EXPECT_EQ(e.public_tools("s1"), first);
  EXPECT_EQ(e.cached_public_tools("s1"), first);
  EXPECT_EQ(client->list_calls.load(), 1);
  EXPECT_EQ(e.cached_public_tools("s2"), nullptr);
  e.public_tools("s2");
  EXPECT_EQ(client->list_calls.load(), 2);
  EXPECT_EQ(e.cached_public_tools("s1"), nullptr);  // one session's list at a time
  e.tools_generation->fetch_add(1);
  EXPECT_EQ(e.cached_public_tools("s2"), nullptr);
  e.public_tools("s2");
  EXPECT_EQ(client->list_calls.load(), 3);  // the cache look-ups asked nothing
}

TEST(PublicTools, AListingThatFailedPartWayIsReturnedButNotCached) {
  auto client = std::make_shared<FakeMcpClient>();
  client->pages = {{FakeMcpClient::tool("a")}, {FakeMcpClient::tool("b")}};
  client->failing_page = 1;
  ExtensionConfig config = ExtensionConfig::Stdio{.name = "srv"};
  Extension e(config, config, std::nullopt, client);

  EXPECT_EQ(names(*e.public_tools("s1")), (std::vector<std::string>{"srv__a"}));
  client->failing_page.reset();
  EXPECT_EQ(names(*e.public_tools("s1")), (std::vector<std::string>{"srv__a", "srv__b"}));
}

TEST(PublicTools, UnprefixedPlatformExtensionsKeepBareNames) {
  EXPECT_TRUE(is_unprefixed_extension(ExtensionConfig::Platform{.name = "developer"}));
  EXPECT_TRUE(is_unprefixed_extension(ExtensionConfig::Builtin{.name = "Skills"}));
  EXPECT_FALSE(is_unprefixed_extension(ExtensionConfig::Platform{.name = "todo"}));
  EXPECT_FALSE(is_unprefixed_extension(ExtensionConfig::Stdio{.name = "developer"}));

  auto client = std::make_shared<FakeMcpClient>();
  client->pages = {{FakeMcpClient::tool("shell")}};
  ExtensionConfig config = ExtensionConfig::Platform{.name = "developer"};
  Extension e(config, config, std::nullopt, client);
  EXPECT_EQ(names(*e.public_tools("s")), (std::vector<std::string>{"shell"}));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
