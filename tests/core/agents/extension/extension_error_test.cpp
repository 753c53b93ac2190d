#include "core/agents/extension/extension_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::agents::extension {
namespace {

using Kind = ExtensionError::Kind;

TEST(ExtensionError, TextKindsShowTheirPrefixAndOnlySomeHaveACause) {
  struct Case {
    ExtensionError error;
    Kind kind;
    const char* display;
    const char* debug;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {ExtensionError::config("bad cmd"), Kind::ConfigError, "invalid config: bad cmd", "ConfigError(\"bad cmd\")",
       std::nullopt},
      {ExtensionError::setup("no socket"), Kind::SetupError, "error during extension setup: no socket",
       "SetupError(\"no socket\")", std::nullopt},
      {ExtensionError::task_join("task panicked"), Kind::TaskJoinError,
       "join error occurred during task execution: task panicked", "TaskJoinError(\"task panicked\")", "task panicked"},
      {ExtensionError::io("Broken pipe (os error 32)"), Kind::IoError, "IO error: Broken pipe (os error 32)",
       "IoError(\"Broken pipe (os error 32)\")", "Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), c.source) << c.display;
    EXPECT_EQ(c.error.client_error(), nullptr);
    EXPECT_EQ(c.error.process_exit(), nullptr);
  }
}

TEST(ExtensionError, DebugFormKeepsAPayloadOnOneLine) {
  EXPECT_EQ(ExtensionError::config("say \"hi\"\nback\\slash\x01").debug(),
            R"(ConfigError("say \"hi\"\nback\\slash\u{1}"))");
}

TEST(ExtensionError, ProcessExitShowsTheStderrWithoutPrefixAndIsItsOwnCause) {
  mcp::InitError handshake{mcp::InitError::Kind::ConnectionClosed, "initialize response"};
  const auto e = ExtensionError::process_exit(ProcessExit{"ModuleNotFoundError: foo\n", handshake});
  EXPECT_EQ(e.kind(), Kind::ProcessExit);
  EXPECT_EQ(e.display(), "process quit before initialization: stderr = ModuleNotFoundError: foo\n");
  EXPECT_EQ(e.source(), e.display());
  ASSERT_NE(e.process_exit(), nullptr);
  EXPECT_EQ(e.process_exit()->stderr_text, "ModuleNotFoundError: foo\n");
  EXPECT_EQ(e.process_exit()->handshake_error.detail, "initialize response");
  EXPECT_EQ(e.debug(),
            "ProcessExit(ProcessExit { stderr: \"ModuleNotFoundError: foo\\n\", error: \"connection closed: "
            "initialize response\" })");

  // Copies share the record; the general error still finds it.
  const base::Error general = ExtensionError(e).to_error();
  EXPECT_EQ(general.message(), e.display());
  ASSERT_EQ(general.chain().size(), 2u);
  ASSERT_NE(general.find<ProcessExit>(), nullptr);
  EXPECT_EQ(general.find<ProcessExit>()->stderr_text, "ModuleNotFoundError: foo\n");
}

TEST(ExtensionError, LibraryErrorsShowAfterTheirPrefixAndAreTheCause) {
  const auto init = ExtensionError::initialize({mcp::InitError::Kind::Transport, "pipe closed"});
  EXPECT_EQ(init.kind(), Kind::InitializeError);
  EXPECT_EQ(init.display(), "failed to initialize MCP client: transport error: pipe closed");
  EXPECT_EQ(init.source(), "transport error: pipe closed");
  ASSERT_NE(init.initialize_error(), nullptr);
  EXPECT_EQ(init.debug(), "InitializeError(\"transport error: pipe closed\")");

  const auto client = ExtensionError::client(mcp::ServiceError::closed());
  EXPECT_EQ(client.kind(), Kind::Client);
  EXPECT_EQ(client.display(), "failed a client call to an MCP server: Transport closed");
  EXPECT_EQ(client.source(), "Transport closed");
  ASSERT_NE(client.client_error(), nullptr);
  EXPECT_EQ(client.client_error()->kind, mcp::ServiceError::Kind::TransportClosed);

  const base::Error general = client.to_error();
  EXPECT_EQ(general.full_message(), "failed a client call to an MCP server: Transport closed: Transport closed");
  ASSERT_NE(general.find<mcp::ServiceError>(), nullptr);
}

TEST(ExtensionError, GeneralErrorCarriesTheKindAndACauseOnlyWhereThereIsOne) {
  const base::Error config = ExtensionError::config("x").to_error();
  EXPECT_EQ(config.message(), "invalid config: x");
  EXPECT_EQ(config.chain().size(), 1u);
  ASSERT_NE(config.find<ExtensionError>(), nullptr);
  EXPECT_EQ(config.find<ExtensionError>()->kind(), Kind::ConfigError);

  const base::Error io = ExtensionError::io("denied").to_error();
  EXPECT_EQ(io.full_message(), "IO error: denied: denied");
}

}  // namespace
}  // namespace nuvex::agents::extension
