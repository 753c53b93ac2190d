#include "core/agents/extension_manager/builtin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/builtin_extension/builtin_extension.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/server.hpp"

namespace nuvex::agents::extension_manager::builtin {
namespace {

using base::Json;

std::atomic<int> running_servers{0};

// A built-in server with one tool that answers with a text of the size asked
// for, so a reply can be made larger than the pipes between the two sides.
void spawn_test_server(std::unique_ptr<jsonrpc::ByteReader> in, std::unique_ptr<jsonrpc::ByteWriter> out) {
  ++running_servers;
  std::thread([in = std::move(in), out = std::move(out)]() mutable {
    mcp::ServerDefinition def;
    def.server_info = Json{{"name", "test-builtin"}, {"version", "1.0"}};
    def.instructions = "built in";
    mcp::ServerTool big;
    big.tool.name = "big";
    big.tool.input_schema = Json{{"type", "object"}};
    big.call = [](const Json& args, mcp::ServerRequestContext&) -> std::expected<mcp::CallToolResult, mcp::ErrorData> {
      mcp::CallToolResult r;
      r.content.push_back(mcp::TextContent{std::string(args.value("size", 1), 'x'), {}, {}});
      return r;
    };
    def.tools.push_back(std::move(big));
    (void)mcp::serve(jsonrpc::line_transport(std::move(in), std::move(out)), std::move(def));
    --running_servers;
  }).detach();
}

// Answers nothing: its input is dropped at once, so the handshake meets the
// end of the stream.
void spawn_broken_server(std::unique_ptr<jsonrpc::ByteReader>, std::unique_ptr<jsonrpc::ByteWriter>) {}

class BuiltinConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    builtin_extension::register_builtin_extensions({{"memory", spawn_test_server}, {"broken", spawn_broken_server}});
  }
  mcp_client::ConnectContext context() {
    mcp_client::ConnectContext c;
    c.client_name = "nuvex";
    c.working_dir = "/";
    c.action_required_manager = std::make_shared<action_required::ActionRequiredManager>();
    return c;
  }
};

TEST_F(BuiltinConnect, FindsTheServerByKeyAndCarriesMessagesLargerThanThePipes) {
  for (const char* name : {"memory", "Memory", " memory "}) {
    auto client = connect(context(), name, std::nullopt);
    ASSERT_TRUE(client) << name << ": " << client.error().display();
    EXPECT_EQ((*client)->get_instructions("", ""), "built in");
  }
  auto client = connect(context(), "memory", std::nullopt);
  ASSERT_TRUE(client);
  ToolCallContext call{"s1"};
  auto result = (*client)->call_tool(call, "big", Json{{"size", 200'000}}, {});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(std::get<mcp::TextContent>(result->content.at(0)).text.size(), 200'000u);
}

TEST_F(BuiltinConnect, UnknownNameIsAConfigErrorNamingItAsConfigured) {
  for (std::optional<stdio::Container> container :
       {std::optional<stdio::Container>(), std::optional(stdio::Container{"c1"})}) {
    auto client = connect(context(), "No Such", container);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), extension::ExtensionError::Kind::ConfigError);
    EXPECT_EQ(client.error().display(), "invalid config: Unknown extension: No Such");
  }
}

TEST_F(BuiltinConnect, ServerThatCannotStartIsAnInitializeError) {
  auto client = connect(context(), "broken", std::nullopt);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind(), extension::ExtensionError::Kind::InitializeError);
  EXPECT_TRUE(client.error().display().starts_with("failed to initialize MCP client: "));
}

TEST_F(BuiltinConnect, DroppingTheClientEndsTheServer) {
  const int before = running_servers.load();
  {
    auto client = connect(context(), "memory", std::nullopt);
    ASSERT_TRUE(client);
    EXPECT_EQ(running_servers.load(), before + 1);
  }
  for (int i = 0; i < 3000 && running_servers.load() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(running_servers.load(), before);
}

// Starting the container's own server goes through the settings (search
// path) and a fake docker that records how it was called.
class BuiltinInContainer : public fakes::SettingsRootTest {
 protected:
  static void SetUpTestSuite() { builtin_extension::register_builtin_extensions({{"memory", spawn_test_server}}); }
};

TEST_F(BuiltinInContainer, RunsTheProgramsMcpCommandThroughDockerExec) {
  fakes::TempDir bin;
  std::filesystem::create_symlink(NUVEX_FAKE_DOCKER, bin / "docker");
  fakes::write_file(config::Config::global().path(), "NUVEX_SEARCH_PATHS:\n  - " + bin.path().string() + "\n");
  testing::ScopedEnv record("FAKE_DOCKER_RECORD", (bin / "docker.jsonl").c_str());

  mcp_client::ConnectContext c;
  c.client_name = "nuvex";
  c.working_dir = "/";
  // The fake runs `nuvex mcp memory` on the host, where no such program
  // answers, so the connect fails after docker was called.
  auto client = connect(c, " Memory ", stdio::Container{"box-1"});
  ASSERT_FALSE(client);
  Json call = Json::parse(fakes::read_file(bin / "docker.jsonl"));
  EXPECT_EQ(call["argv"], Json::parse(R"(["exec","-i","box-1","nuvex","mcp","memory"])"));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager::builtin
