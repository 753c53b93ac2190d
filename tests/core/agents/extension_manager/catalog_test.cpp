#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "core/agents/extension_manager/lease.hpp"
#include "core/agents/large_response_handler.hpp"
#include "fakes/fake_mcp_client.hpp"

namespace nuvex::agents::extension_manager {
namespace {

using namespace std::chrono_literals;
using base::Json;
using config::ExtensionConfig;
using fakes::FakeMcpClient;

std::vector<std::string> names(const std::vector<mcp::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

std::shared_ptr<FakeMcpClient> serving(std::vector<std::string> tool_names) {
  auto client = std::make_shared<FakeMcpClient>();
  client->pages.emplace_back();
  for (auto& n : tool_names) client->pages[0].push_back(FakeMcpClient::tool(std::move(n)));
  return client;
}

std::shared_ptr<Extension> extension(ExtensionConfig config, std::shared_ptr<mcp_client::McpClientTrait> client) {
  return std::make_shared<Extension>(config, config, std::nullopt, std::move(client));
}

ExtensionLease lease(std::vector<std::shared_ptr<Extension>> extensions, std::string session = "s",
                     std::optional<std::filesystem::path> dir = std::nullopt) {
  return ExtensionLease(std::move(session), std::move(dir), std::move(extensions),
                        std::make_shared<action_required::ActionRequiredManager>(), false);
}

mcp::PeerInfo with_resources() {
  mcp::PeerInfo info;
  info.capabilities = Json{{"resources", Json::object()}};
  return info;
}

TEST(ToolCatalog, ExtensionsInKeyOrderUnderExposedNamesMarkedWithTheirOwner) {
  auto zeta = serving({"b", "hidden", "a"});
  auto mine = serving({"x"});
  auto developer = serving({"shell"});
  auto l = lease({extension(ExtensionConfig::Stdio{.name = "zeta", .available_tools = {"a", "b", "ghost"}}, zeta),
                  extension(ExtensionConfig::Stdio{.name = "My Server!"}, mine),
                  extension(ExtensionConfig::Platform{.name = "developer"}, developer)});

  EXPECT_EQ(names(l.tools()), (std::vector<std::string>{"shell", "myserver___x", "zeta__b", "zeta__a"}));
  std::vector<std::string> server_names, owners;
  for (const auto& entry : l.tool_catalog()->entries()) {
    server_names.push_back(entry.tool_name);
    owners.push_back(get_tool_owner(*entry.tool).value_or("-"));
    EXPECT_EQ(entry.extension->key, owners.back());
  }
  EXPECT_EQ(server_names, (std::vector<std::string>{"shell", "x", "b", "a"}));
  EXPECT_EQ(owners, (std::vector<std::string>{"developer", "myserver_", "zeta", "zeta"}));

  EXPECT_EQ(names(l.tools_for("My Server!")), (std::vector<std::string>{"myserver___x"}));
  EXPECT_EQ(names(l.tools_excluding("ZETA")), (std::vector<std::string>{"shell", "myserver___x"}));
  EXPECT_TRUE(l.tool_catalog()->get("zeta__a"));
  EXPECT_FALSE(l.tool_catalog()->get("Zeta__a"));
  EXPECT_FALSE(l.tool_catalog()->get("zeta__hidden"));
}

TEST(ToolCatalog, ACollidingNameKeepsTheSmallerKeyAndWarnsOnce) {
  auto l = lease({extension(ExtensionConfig::Builtin{.name = "skills"}, serving({"shell", "load"})),
                  extension(ExtensionConfig::Platform{.name = "developer"}, serving({"shell"}))});
  base::log::Capture capture;

  EXPECT_EQ(names(l.tools()), (std::vector<std::string>{"shell", "load"}));
  EXPECT_EQ(l.tool_catalog()->get("shell")->extension->key, "developer");
  std::vector<base::log::Record> warnings;
  for (const auto& r : capture.records())
    if (r.message == "duplicate tool name, keeping the earlier extension's") warnings.push_back(r);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::Warn);
  using F = std::pair<std::string, std::string>;
  EXPECT_EQ(warnings[0].fields,
            (std::vector<F>{
                {"target", "nuvex::agents::extension_manager::lease"}, {"tool", "shell"}, {"extension", "skills"}}));
}

TEST(ToolCatalog, OnlyOnePrefixIsTakenOffForTheServerName) {
  auto l = lease({extension(ExtensionConfig::Stdio{.name = "srv"}, serving({"srv__x"}))});
  const auto* entry = l.tool_catalog()->get("srv__srv__x");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tool_name, "srv__x");
}

TEST(ToolCatalog, ExtensionManagerResourceToolsNeedAResourcesCapableExtension) {
  auto manager = extension(ExtensionConfig::Platform{.name = "Extension Manager"},
                           serving({"search_available_extensions", "read_resource", "list_resources"}));
  auto plain = extension(ExtensionConfig::Stdio{.name = "plain"}, serving({}));
  auto files_client = serving({});
  files_client->info = with_resources();
  auto files = extension(ExtensionConfig::Stdio{.name = "files"}, files_client);

  EXPECT_EQ(names(lease({manager, plain}).tools()),
            (std::vector<std::string>{"extensionmanager__search_available_extensions"}));
  EXPECT_EQ(names(lease({manager, plain, files}).tools()),
            (std::vector<std::string>{"extensionmanager__search_available_extensions",
                                      "extensionmanager__read_resource", "extensionmanager__list_resources"}));
}

TEST(ToolCatalog, BuiltOncePerLeaseAndSharedByCopies) {
  auto client = serving({"a"});
  auto srv = extension(ExtensionConfig::Stdio{.name = "srv"}, client);
  auto l = lease({srv});
  const auto first = l.tool_catalog();
  const ExtensionLease copy = l;
  client->pages[0].push_back(FakeMcpClient::tool("b"));
  srv->tools_generation->fetch_add(1);

  EXPECT_EQ(copy.tool_catalog(), first);
  EXPECT_EQ(names(l.tools()), (std::vector<std::string>{"srv__a"}));
  EXPECT_EQ(client->list_calls.load(), 1);
  EXPECT_EQ(names(lease({srv}).tools()), (std::vector<std::string>{"srv__a", "srv__b"}));
}

// Lists slowly, so that first callers of a lease really overlap.
struct SlowClient : FakeMcpClient {
  ServiceResult<mcp::ListToolsResult> list_tools(const std::string& session, std::optional<std::string> cursor,
                                                 const base::CancellationToken& token) override {
    std::this_thread::sleep_for(20ms);
    return FakeMcpClient::list_tools(session, std::move(cursor), token);
  }
};

TEST(ToolCatalog, ConcurrentFirstCallersShareOneBuild) {
  std::vector<std::shared_ptr<SlowClient>> clients;
  std::vector<std::shared_ptr<Extension>> extensions;
  for (const char* name : {"one", "two", "three"}) {
    clients.push_back(std::make_shared<SlowClient>());
    clients.back()->pages = {{FakeMcpClient::tool("t")}};
    extensions.push_back(extension(ExtensionConfig::Stdio{.name = name}, clients.back()));
  }
  const auto l = lease(extensions);

  std::vector<std::shared_ptr<const ToolCatalog>> seen(6);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&l, &slot] { slot = ExtensionLease(l).tool_catalog(); });
  for (auto& t : threads) t.join();

  for (const auto& c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(seen[0]->entries().size(), 3u);
  for (const auto& c : clients) EXPECT_EQ(c->list_calls.load(), 1);
}

TEST(ToolCatalog, NewLeasesReuseTheListOfTheSameSessionAndGeneration) {
  auto client = serving({"a"});
  auto srv = extension(ExtensionConfig::Stdio{.name = "srv"}, client);
  const std::pair<std::string, int> leases[] = {{"s1", 1}, {"s1", 1}, {"s2", 2}, {"s1", 3}, {"s2", 4}};
  for (const auto& [session, calls] : leases) {
    lease({srv}, session).tools();
    EXPECT_EQ(client->list_calls.load(), calls) << session;
  }
  srv->tools_generation->fetch_add(1);
  lease({srv}, "s2").tools();
  EXPECT_EQ(client->list_calls.load(), 5);
}

// Lists taken from the caches and lists fetched anew keep the lease's order.
TEST(ToolCatalog, OnlyTheExtensionsWithoutACurrentListAreAskedAgain) {
  auto a_client = serving({"x"});
  auto b_client = serving({"y"});
  auto c_client = serving({"z"});
  auto a = extension(ExtensionConfig::Stdio{.name = "a"}, a_client);
  auto b = extension(ExtensionConfig::Stdio{.name = "b"}, b_client);
  auto c = extension(ExtensionConfig::Stdio{.name = "c"}, c_client);
  const std::vector<std::string> all = {"a__x", "b__y", "c__z"};
  EXPECT_EQ(names(lease({c, a, b}).tools()), all);

  b->tools_generation->fetch_add(1);
  b_client->pages[0].push_back(FakeMcpClient::tool("w"));
  EXPECT_EQ(names(lease({c, a, b}).tools()), (std::vector<std::string>{"a__x", "b__y", "b__w", "c__z"}));
  a->tools_generation->fetch_add(1);
  c->tools_generation->fetch_add(1);
  EXPECT_EQ(names(lease({c, a, b}).tools()), (std::vector<std::string>{"a__x", "b__y", "b__w", "c__z"}));
  EXPECT_EQ(a_client->list_calls.load(), 2);
  EXPECT_EQ(b_client->list_calls.load(), 2);
  EXPECT_EQ(c_client->list_calls.load(), 2);
}

TEST(ToolCatalog, AListingThatFailsPartWayOffersItsFirstPagesAndIsAskedAgain) {
  auto client = std::make_shared<FakeMcpClient>();
  client->pages = {{FakeMcpClient::tool("a")}, {FakeMcpClient::tool("b")}, {FakeMcpClient::tool("c")}};
  client->failing_page = 1;
  auto srv = extension(ExtensionConfig::Stdio{.name = "srv"}, client);

  EXPECT_EQ(names(lease({srv}).tools()), (std::vector<std::string>{"srv__a"}));
  client->failing_page.reset();
  EXPECT_EQ(names(lease({srv}).tools()), (std::vector<std::string>{"srv__a", "srv__b", "srv__c"}));
}

mcp::ServiceError remote(std::int32_t code, std::string message) {
  mcp::ServiceError e{mcp::ServiceError::Kind::Remote};
  e.remote = mcp::ErrorData{code, std::move(message), std::nullopt};
  return e;
}

TEST(LeaseOperations, ErrorTexts) {
  auto alpha_client = serving({});
  alpha_client->failing_page = 0;
  alpha_client->read_error = remote(-32002, "no such resource");
  alpha_client->resources_error = mcp::ServiceError::timed_out(300s);
  auto l = lease({extension(ExtensionConfig::Stdio{.name = "Beta"}, serving({})),
                  extension(ExtensionConfig::Stdio{.name = "alpha"}, alpha_client)});
  auto empty = lease({});
  base::CancellationToken token;

  struct Case {
    std::string_view what;
    std::function<McpResult()> run;
    std::int32_t code;
    std::string message;
  };
  auto error_of = [](const auto& result) -> McpResult {
    if (result) return {};
    return std::unexpected(result.error());
  };
  const Case cases[] = {
      {"client", [&] { return error_of(l.client("No Such")); }, -32602, "Extension No Such is not valid"},
      {"read unknown", [&] { return error_of(l.read_resource("file:///x", "Gamma", token)); }, -32602,
       "Extension 'Gamma' not found. Here are the available extensions: alpha, beta"},
      {"read in empty lease", [&] { return error_of(empty.read_resource("file:///x", "Gamma", token)); }, -32602,
       "Extension 'Gamma' not found. Here are the available extensions: "},
      {"read failing", [&] { return error_of(l.read_resource("file:///x", "ALPHA", token)); }, -32603,
       "Could not read resource with uri: file:///x"},
      {"tools failing", [&] { return error_of(l.list_tools_from_extension("ALPHA", token)); }, -32603,
       R"(Unable to list tools for ALPHA, Remote(ErrorData { code: -32000, message: "page failed", data: None }))"},
      {"tools unknown", [&] { return error_of(l.list_tools_from_extension("gamma", token)); }, -32602,
       "Extension gamma is not valid"},
      {"resources failing", [&] { return error_of(l.list_resources_from_extension("Alpha", token)); }, -32603,
       "Unable to list resources for Alpha, Timeout(PT300S)"},
      {"resources unknown", [&] { return error_of(l.list_resources_from_extension("gamma", token)); }, -32602,
       "Extension gamma is not valid"},
  };
  for (const auto& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), (mcp::ErrorData{c.code, c.message, std::nullopt})) << c.what;
  }

  alpha_client->get_prompt_error = mcp::ServiceError::closed();
  EXPECT_EQ(l.get_prompt("alpha", "p", Json::object(), token).error().message(),
            "Failed to get prompt: Transport closed");
  const auto unknown = l.get_prompt("gamma", "p", Json::object(), token);
  EXPECT_EQ(unknown.error().message(), "-32602: Extension gamma is not valid");
  ASSERT_TRUE(unknown.error().find<mcp::ErrorData>());
  EXPECT_EQ(unknown.error().find<mcp::ErrorData>()->code, -32602);
}

TEST(LeaseOperations, ResourcesAndToolsOfOneExtension) {
  auto client = std::make_shared<FakeMcpClient>();
  client->pages = {{FakeMcpClient::tool("first")}, {FakeMcpClient::tool("second")}};
  for (const auto& [name, uri] : {std::pair{"one", "file:///1"}, std::pair{"two", "file:///2"}}) {
    auto& r = client->resources.emplace_back();
    r.name = name;
    r.uri = uri;
  }
  client->read_result.contents = {mcp::TextResourceContents{"file:///1", std::nullopt, "hello", std::nullopt}};
  auto other = serving({});
  auto l = lease({extension(ExtensionConfig::Stdio{.name = "Docs"}, client),
                  extension(ExtensionConfig::Stdio{.name = "other"}, other)});
  base::CancellationToken token;

  EXPECT_EQ(names(*l.list_tools_from_extension("DOCS", token)), (std::vector<std::string>{"first"}));
  EXPECT_EQ(*l.list_resources_from_extension("DOCS", token),
            (std::vector<mcp::Content>{
                mcp::TextContent{"DOCS - one, uri: (file:///1)\nDOCS - two, uri: (file:///2)", {}, {}}}));
  EXPECT_EQ(*l.list_resources_from_extension("other", token), (std::vector<mcp::Content>{mcp::TextContent{}}));
  EXPECT_EQ(l.read_resource("file:///1", "docs", token)->contents, client->read_result.contents);
  EXPECT_EQ(*l.client("Other"), other);
}

TEST(LeaseOperations, InstructionsFillInTheWorkingDirectoryForEveryExtension) {
  auto guide = serving({});
  guide->info = with_resources();
  guide->info->instructions = "Work in {{WORKING_DIR}}; never leave {{WORKING_DIR}}.";
  auto quiet = serving({});
  const std::vector<std::shared_ptr<Extension>> both = {extension(ExtensionConfig::Stdio{.name = "quiet"}, quiet),
                                                        extension(ExtensionConfig::Stdio{.name = "guide"}, guide)};

  EXPECT_EQ(lease(both, "s", "/srv/project").instructions(),
            (std::vector<extension::ExtensionInfo>{{"guide", "Work in /srv/project; never leave /srv/project.", true},
                                                   {"quiet", "", false}}));
  const std::string cwd = std::filesystem::current_path().native();
  EXPECT_EQ(lease(both).instructions()[0].instructions, "Work in " + cwd + "; never leave " + cwd + ".");
}

// A server's instructions, which every request's system prompt carries,
// stay whole up to the tool text limit and are cut there with a note.
TEST(LeaseOperations, InstructionsPastTheToolTextLimitAreCutWithANote) {
  constexpr std::size_t limit = large_response_handler::kDefaultMaxToolResponseSize;
  const std::string at_limit(limit, 'i');
  // Two-byte characters: the limit counts characters, not bytes.
  std::string long_text;
  for (std::size_t i = 0; i < limit + 5; ++i) long_text += "\u00e9";
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {at_limit, at_limit},
           {long_text, long_text.substr(0, 2 * limit) +
                           "\n\n[The instructions of this extension go on for 5 more characters, left out here.]"}}) {
    auto guide = serving({});
    guide->info = with_resources();
    guide->info->instructions = given;
    const std::string got =
        lease({extension(ExtensionConfig::Stdio{.name = "guide"}, guide)}).instructions()[0].instructions;
    // Compared whole, shown by their sizes and ends: the texts are long.
    EXPECT_TRUE(got == want) << got.size() << " bytes ending "
                             << got.substr(got.size() - std::min<std::size_t>(90, got.size()));
  }
}

TEST(LeaseOperations, MoimAsksOnlyPlatformExtensionsWithTheOtherExtensionsTools) {
  auto todo = serving({"write"});
  todo->moim = "todo: 2 open";
  auto silent = serving({});
  auto server = serving({"fetch"});
  server->moim = "never asked";
  auto l = lease({extension(ExtensionConfig::Platform{.name = "todo"}, todo),
                  extension(ExtensionConfig::Platform{.name = "tom"}, silent),
                  extension(ExtensionConfig::Stdio{.name = "web"}, server)});

  EXPECT_EQ(l.moim(), (std::vector<std::string>{"todo: 2 open"}));
  EXPECT_EQ(todo->moim_tools, (std::vector<std::string>{"web__fetch"}));
  // The next one sees the first one's tools back in their place.
  EXPECT_EQ(silent->moim_tools, (std::vector<std::string>{"todo__write", "web__fetch"}));
  EXPECT_TRUE(server->moim_tools.empty());
  // And so does every later call.
  EXPECT_EQ(l.moim(), (std::vector<std::string>{"todo: 2 open"}));
  EXPECT_EQ(todo->moim_tools, (std::vector<std::string>{"web__fetch"}));
}

TEST(LeaseOperations, ListPromptsLeavesOutAFailingExtension) {
  auto a = serving({});
  a->prompts.emplace_back().name = "review";
  auto broken = serving({});
  broken->prompts_error = mcp::ServiceError::closed();
  auto none = serving({});
  auto l = lease({extension(ExtensionConfig::Stdio{.name = "none"}, none),
                  extension(ExtensionConfig::Stdio{.name = "broken"}, broken),
                  extension(ExtensionConfig::Stdio{.name = "a"}, a)});
  base::log::Capture capture;

  const auto prompts = l.list_prompts(base::CancellationToken());
  ASSERT_EQ(prompts.size(), 2u);
  ASSERT_EQ(prompts.at("a").size(), 1u);
  EXPECT_EQ(prompts.at("a")[0].name, "review");
  EXPECT_TRUE(prompts.at("none").empty());

  ASSERT_EQ(capture.records().size(), 1u);
  const auto& record = capture.records()[0];
  EXPECT_EQ(record.level, base::log::Level::Debug);
  EXPECT_EQ(record.message, "failed to list prompts");
  using F = std::pair<std::string, std::string>;
  EXPECT_EQ(record.fields, (std::vector<F>{{"target", "nuvex::agents::extension_manager::lease"},
                                           {"error", "-32603: Unable to list prompts for broken, TransportClosed"}}));
}

TEST(ToolHelpers, ReadTheOwnerParametersAndInterfaceResource) {
  auto tool = [](Json schema, std::optional<Json> meta) {
    auto t = FakeMcpClient::tool("t", std::move(schema));
    t.meta = std::move(meta);
    return t;
  };
  const Json object{{"type", "object"}};

  const std::pair<Json, std::vector<std::string>> parameters[] = {
      {Json{{"properties", Json{{"b", 1}, {"a", 1}, {"B", 1}}}}, {"B", "a", "b"}},
      {object, {}},
      {Json{{"properties", Json::array({"a"})}}, {}},
  };
  for (const auto& [schema, expected] : parameters) EXPECT_EQ(get_parameter_names(tool(schema, {})), expected);

  const std::pair<std::optional<Json>, std::optional<std::string>> uris[] = {
      {Json{{"ui", Json{{"resourceUri", "ui://app"}}}}, "ui://app"},
      {Json{{"ui", Json{{"resourceUri", 3}}}}, std::nullopt},
      {Json{{"ui", "ui://app"}}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [meta, expected] : uris) EXPECT_EQ(get_tool_resource_uri(tool(object, meta)), expected);

  const auto owned = tool(object, Json{{"nuvex_extension", "myserver_"}});
  EXPECT_EQ(get_tool_owner(owned), "myserver_");
  EXPECT_TRUE(is_tool_owned_by_extension(owned, "My Server!"));
  EXPECT_FALSE(is_tool_owned_by_extension(owned, "other"));
  const auto odd_owner = tool(object, Json{{"nuvex_extension", 7}});
  EXPECT_EQ(get_tool_owner(odd_owner), std::nullopt);
  EXPECT_FALSE(is_tool_owned_by_extension(odd_owner, "7"));
  EXPECT_FALSE(is_tool_owned_by_extension(tool(object, Json::array()), ""));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
