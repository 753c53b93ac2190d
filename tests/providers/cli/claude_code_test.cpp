#include "providers/claude_code.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/regex.hpp"
#include "fakes/cli_agent_scenario.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/claude_code/cli_process.hpp"
#include "providers/claude_code/control.hpp"
#include "providers/claude_code/stream_reader.hpp"
#include "providers/claude_code/turn.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/paths.hpp"

namespace nuvex::providers {
namespace {

// Whether `pattern` matches the whole of `text`.
bool whole_match(std::string_view text, std::string_view pattern) {
  return base::Regex::compile("^(?:" + std::string(pattern) + ")$").value().is_match(text);
}

namespace fs = std::filesystem;
namespace step = fakes::cli_step;
namespace line = fakes::claude_line;
using base::Json;
using conversation::Message;
using conversation::NuvexMode;
using conversation::Permission;
using fakes::CliJson;
using provider_types::MessageStream;
using provider_types::MessageStreamItem;

CliJson steps(std::initializer_list<CliJson> list) {
  CliJson out = CliJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

std::string texts_of(const std::vector<MessageStreamItem>& items) {
  std::string out;
  for (const auto& item : items)
    if (item && item->first) out += item->first->as_concat_text();
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ClaudeCodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init::get_registry().has_value()); }

  std::shared_ptr<provider_types::Provider> make(std::vector<config::ExtensionConfig> extensions = {}) {
    auto made = ClaudeCodeProvider::from_env(std::move(extensions), std::nullopt);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return made ? *made : nullptr;
  }

  static std::vector<Message> hi(std::string_view text = "hi") { return {Message::user().with_text(text)}; }

  MessageStream open(provider_types::Provider& provider, std::vector<Message> messages,
                     std::string_view model = "default") {
    auto stream = session_context::with_session_id("s1", [&] {
      return provider.stream(provider_types::ModelConfig(std::string(model)), "You help.", messages, {}, {});
    });
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().text());
    if (!stream) return MessageStream::from_vector({});
    return std::move(*stream);
  }

  std::vector<MessageStreamItem> collect(MessageStream stream) {
    std::vector<MessageStreamItem> items;
    while (auto item = stream.next({})) items.push_back(std::move(*item));
    return items;
  }

  std::vector<MessageStreamItem> turn(provider_types::Provider& provider, std::vector<Message> messages,
                                      std::string_view model = "default") {
    return collect(open(provider, std::move(messages), model));
  }

  static std::string last_error(const std::vector<MessageStreamItem>& items) {
    return !items.empty() && !items.back() ? items.back().error().text() : "";
  }

  // The lines the program read, once it has read `count` of them.
  std::vector<std::string> stdin_lines(std::size_t run, std::size_t count) {
    auto record = agents.wait_run(run, [&](const CliJson& r) { return r["stdin_lines"].size() >= count; });
    return record["stdin_lines"].get<std::vector<std::string>>();
  }

  fakes::SettingsRoot root;
  fakes::FakeCliAgents agents;
};

TEST_F(ClaudeCodeTest, AutoRunsWithTheFixedCommandLineAndStreamsOneAnswer) {
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-secret");
  testing::ScopedEnv nested("CLAUDECODE", "1");
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::text_delta("po")), step::json(line::text_delta("ng")),
              step::json(line::result({{"input_tokens", 10}, {"output_tokens", 5}}))})}));
  auto provider = make();
  const auto items = turn(*provider, hi());
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0] && items[1] && items[2]);
  EXPECT_EQ(texts_of(items), "pong");
  EXPECT_EQ(items[0]->first->id, items[1]->first->id);
  EXPECT_EQ(items[0]->first->id->size(), 36u);
  const auto& usage = items[2]->second->usage;
  EXPECT_EQ(usage.input_tokens, 10);
  EXPECT_EQ(usage.output_tokens, 5);
  EXPECT_EQ(usage.total_tokens, 15);
  EXPECT_EQ(items[2]->second->model, "default");

  const auto record = agents.wait_run(0, [](const CliJson& r) { return !r["stdin_lines"].empty(); });
  const auto argv = record["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 11u);
  const fs::path prompt_file = argv[7];
  EXPECT_EQ(argv, (std::vector<std::string>{"--input-format", "stream-json", "--output-format", "stream-json",
                                            "--verbose", "--include-partial-messages", "--system-prompt-file",
                                            prompt_file.string(), "--model", "default",
                                            "--dangerously-skip-permissions"}));
  EXPECT_EQ(prompt_file.parent_path(), config::Paths::state_dir() / "claude-code");
  EXPECT_TRUE(whole_match(prompt_file.filename().string(), R"(system-prompt-\d{8}_[A-Za-z0-9]{6}\.txt)"))
      << prompt_file;
  EXPECT_EQ(mode_of(prompt_file), 0600u);
  EXPECT_EQ(mode_of(prompt_file.parent_path()), 0700u);
  EXPECT_EQ(fakes::read_file(prompt_file), "You help.");
  EXPECT_EQ(record["stdin_lines"][0],
            R"({"type":"user","session_id":"s1","message":{"role":"user","content":[{"type":"text","text":"Human: hi"}]}})");
  EXPECT_FALSE(record["env"].contains("OPENAI_API_KEY"));
  EXPECT_FALSE(record["env"].contains("CLAUDECODE"));

  provider.reset();
  EXPECT_FALSE(fs::exists(prompt_file));
}

TEST_F(ClaudeCodeTest, TheModeChoosesThePermissionFlagsAndOnlyTheApprovalModesInitialize) {
  testing::ScopedEnv unset("NUVEX_MODE", nullptr);
  struct Case {
    const char* mode;
    std::vector<std::string> tail;
    bool initializes;
  };
  const Case cases[] = {
      {"auto", {"default", "--dangerously-skip-permissions"}, false},
      {"approve", {"default", "--permission-prompt-tool", "stdio"}, true},
      {"smart_approve", {"default", "--permission-prompt-tool", "stdio"}, true},
      {"chat", {"--model", "default"}, false},
      // A setting that is there but no mode may have meant an approval mode.
      {"[1]", {"default", "--permission-prompt-tool", "stdio"}, true},
  };
  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::result())})}));
  std::size_t run = 0;
  for (const auto& c : cases) {
    fakes::write_file(config::Config::global().path(), fmt::format("NUVEX_MODE: {}\n", c.mode));
    auto provider = make();
    turn(*provider, hi());
    const auto lines = stdin_lines(run, 1);
    const auto argv = agents.runs()[run]["argv"].get<std::vector<std::string>>();
    ASSERT_GE(argv.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<std::ptrdiff_t>(c.tail.size()), argv.end()), c.tail)
        << c.mode;
    EXPECT_EQ(lines[0].starts_with(R"({"type":"control_request","request_id":"req_0","request":{"subtype":"initialize"}})"),
              c.initializes)
        << c.mode << ": " << lines[0];
    ++run;
  }
}

TEST_F(ClaudeCodeTest, UpdateModeSetsTheFlagsUntilAProgramRunsAndThenRefusesAnother) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::result())})}));
  auto provider = make();
  ASSERT_TRUE(provider->update_mode("s1", NuvexMode::Chat, {}).has_value());
  ASSERT_TRUE(provider->update_mode("s1", NuvexMode::Approve, {}).has_value());
  turn(*provider, hi());
  const auto argv = agents.wait_run(0)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv.back(), "stdio");
  EXPECT_TRUE(provider->update_mode("s1", NuvexMode::Approve, {}).has_value());
  auto refused = provider->update_mode("s1", NuvexMode::Auto, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Mode change not supported: session is approve, requested auto");
}

TEST_F(ClaudeCodeTest, HandsTheStdioAndHttpExtensionsToTheProgramInOneFile) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::result())})}));
  config::ExtensionConfig::Stdio plain{.name = "Plain Server", .cmd = "mcp-plain"};
  config::ExtensionConfig::Stdio full{.name = "full", .cmd = "mcp-full", .args = {"--x"}, .envs = config::Envs({{"A", "1"}})};
  config::ExtensionConfig::StreamableHttp http{.name = "web", .uri = "https://mcp.example/mcp",
                                                .headers = {{"X-Key", "k"}}};
  config::ExtensionConfig::StreamableHttp bare{.name = "bare", .uri = "https://bare.example/mcp"};
  auto provider = make({plain, config::ExtensionConfig::default_config(), full, http, bare});
  turn(*provider, hi());
  const auto argv = agents.wait_run(0)["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 8u);
  EXPECT_EQ(argv[5], "--mcp-config");
  EXPECT_EQ(argv[7], "--strict-mcp-config");
  const fs::path file = argv[6];
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fakes::read_file(file),
            R"({"mcpServers":{"plainserver":{"type":"stdio","command":"mcp-plain"},)"
            R"("full":{"type":"stdio","command":"mcp-full","args":["--x"],"env":{"A":"1"}},)"
            R"("web":{"type":"http","url":"https://mcp.example/mcp","headers":{"X-Key":"k"}},)"
            R"("bare":{"type":"http","url":"https://bare.example/mcp"}}})");
  provider.reset();
  EXPECT_FALSE(fs::exists(file));

  // Built-in extensions alone give the program no server settings.
  auto builtin_only = make({config::ExtensionConfig::default_config()});
  turn(*builtin_only, hi());
  const auto second = agents.wait_run(1)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::ranges::count(second, "--mcp-config"), 0);
}

TEST_F(ClaudeCodeTest, CreationClearsOutFilesADayOld) {
  const auto dir = config::Paths::state_dir() / "claude-code";
  fs::create_directories(dir);
  fakes::write_file(dir / "system-prompt-old.txt", "left by a crash");
  fakes::write_file(dir / "mcp-config-new.json", "in use");
  fs::last_write_time(dir / "system-prompt-old.txt", fs::file_time_type::clock::now() - std::chrono::hours(25));
  auto provider = make();
  EXPECT_FALSE(fs::exists(dir / "system-prompt-old.txt"));
  EXPECT_TRUE(fs::exists(dir / "mcp-config-new.json"));

  // A provider whose server settings were cleared out before its program
  // started writes them again.
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::result())})}));
  auto idle = make({config::ExtensionConfig::Stdio{.name = "notes", .cmd = "mcp-notes"}});
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
  turn(*idle, hi());
  const auto record = agents.wait_run(0);
  const std::string file = record["argv"][6];
  EXPECT_EQ(record["files"][file]["content"], R"({"mcpServers":{"notes":{"type":"stdio","command":"mcp-notes"}}})");
}

TEST(ClaudeCodeContent, SendsTheNewestUserMessageWithItsSpeakerPrefix) {
  using conversation::ToolResult;
  mcp::CallToolResult result;
  for (const char* text : {"one", "two"}) {
    mcp::TextContent item;
    item.text = text;
    result.content.emplace_back(std::move(item));
  }
  const Message tool_response = Message::user().with_tool_response("call_1", ToolResult(result));
  const Message mixed = Message::user().with_text("first").with_image("QUJD", "image/png").with_text("second");
  struct Case {
    const char* name;
    std::vector<Message> messages;
    const char* want;
  };
  const Case cases[] = {
      {"the last user message only",
       {Message::user().with_text("old"), Message::assistant().with_text("reply"), Message::user().with_text("new")},
       R"([{"type":"text","text":"Human: new"}])"},
      {"only assistant messages, all of them",
       {Message::assistant().with_text("a"), Message::assistant().with_text("b")},
       R"([{"type":"text","text":"Assistant: a"},{"type":"text","text":"Assistant: b"}])"},
      {"an image splits the texts",
       {mixed},
       R"([{"type":"text","text":"Human: first"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},)"
       R"({"type":"text","text":"Human: second"}])"},
      {"a tool response's text items", {tool_response}, R"([{"type":"text","text":"Human: [tool_result id=call_1] one\ntwo"}])"},
      {"nothing", {}, "[]"},
  };
  for (const auto& c : cases) {
    Json blocks = Json::array();
    for (auto& block : claude_code::last_user_content_blocks(c.messages)) blocks.push_back(block);
    EXPECT_EQ(blocks.dump(), c.want) << c.name;
  }
}

TEST(ClaudeCodeContent, AFreshProgramHearsTheConversationSoFar) {
  const std::vector<Message> resumed = {Message::user().with_text("my name is Ada"),
                                        Message::assistant().with_text("Hello Ada"),
                                        Message::user().with_text("what is my name?")};
  Json blocks = Json::array();
  for (auto& block : claude_code::fresh_user_content_blocks(resumed)) blocks.push_back(block);
  EXPECT_EQ(blocks.dump(), R"([{"type":"text","text":"Conversation so far:\nHuman: my name is Ada\n)"
                           R"(Assistant: Hello Ada\n\nHuman: what is my name?"}])");
  // A first message has nothing before it.
  EXPECT_EQ(claude_code::fresh_user_content_blocks({Message::user().with_text("hi")}),
            claude_code::last_user_content_blocks({Message::user().with_text("hi")}));
}

TEST_F(ClaudeCodeTest, EndsATurnWithTheProgramsErrorTexts) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  struct Case {
    CliJson line;
    provider_types::ProviderError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {{{"type", "result"}, {"is_error", true}, {"subtype", "error_max_turns"}, {"errors", {"too long", "stopped"}}},
       provider_types::ProviderError::Kind::RequestFailed, "Claude CLI error: error_max_turns: too long; stopped"},
      {{{"type", "result"}, {"is_error", true}, {"subtype", "success"}, {"result", "quota"}},
       provider_types::ProviderError::Kind::RequestFailed, "Claude CLI error: quota"},
      {{{"type", "result"}, {"is_error", true}}, provider_types::ProviderError::Kind::RequestFailed,
       "Claude CLI error: error"},
      {{{"type", "error"}, {"error", "the context window exceeded"}},
       provider_types::ProviderError::Kind::ContextLengthExceeded, "the context window exceeded"},
  };
  for (const auto& c : cases) {
    agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::write("not json"), step::json(c.line)})}));
    auto provider = make();
    const auto items = turn(*provider, hi());
    ASSERT_EQ(items.size(), 1u) << c.text;
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().kind(), c.kind);
    EXPECT_EQ(items[0].error().text(), c.text);
  }
}

TEST_F(ClaudeCodeTest, CountsCachedInputFromTheMessageStart) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  const CliJson start = {{"type", "stream_event"},
                         {"event", {{"type", "message_start"},
                                    {"message", {{"usage", {{"input_tokens", 3}, {"cache_read_input_tokens", 100}}}}}}}};
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(start), step::json(line::result({{"input_tokens", 3}, {"output_tokens", 2}}))})}));
  auto provider = make();
  const auto items = turn(*provider, hi());
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0]);
  const auto& usage = items[0]->second->usage;
  EXPECT_EQ(usage.input_tokens, 103);
  EXPECT_EQ(usage.output_tokens, 2);
  EXPECT_EQ(usage.total_tokens, 105);
}

TEST_F(ClaudeCodeTest, SwitchesTheRunningProgramsModelBeforeTheTurn) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::result())})}));
  auto provider = make();
  turn(*provider, hi());
  turn(*provider, hi("again"), "opus");
  const auto lines = stdin_lines(0, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"type":"control_request","request_id":"req_0","request":{"subtype":"set_model","model":"opus"}})");
  EXPECT_TRUE(lines[2].find("Human: again") != std::string::npos);
}

TEST_F(ClaudeCodeTest, ANewTurnDrainsTheAnswerADroppedTurnLeft) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::text_delta("first")), step::sleep_ms(100), step::json(line::text_delta(" rest")),
              step::json(line::result())}),
       steps({step::json(line::text_delta("second")), step::json(line::result())})}));
  auto provider = make();
  {
    auto stream = open(*provider, hi());
    auto first = stream.next({});
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->first->as_concat_text(), "first");
  }
  EXPECT_EQ(texts_of(turn(*provider, hi("next"))), "second");
}

TEST_F(ClaudeCodeTest, AProgramThatDiedIsReplacedOnceAndHearsTheConversation) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::text_delta("partial")), step::exit(1)}),
       steps({step::json(line::text_delta("recovered")), step::json(line::result())})}));
  auto provider = make();
  const auto failed = turn(*provider, hi("my name is Ada"));
  EXPECT_EQ(last_error(failed), "Claude CLI process terminated unexpectedly");
  // The new program starts its own turn list again: its first line is the
  // first scenario turn, which ends in an exit too, so give it the second.
  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::text_delta("recovered")),
                                                           step::json(line::result())})}));
  const auto items = turn(*provider, {Message::user().with_text("my name is Ada"),
                                      Message::assistant().with_text("partial"), Message::user().with_text("name?")});
  EXPECT_EQ(texts_of(items), "recovered");
  ASSERT_EQ(agents.runs().size(), 2u);
  const auto lines = stdin_lines(1, 1);
  EXPECT_NE(lines[0].find(R"(Conversation so far:\nHuman: my name is Ada\nAssistant: partial\n\nHuman: name?)"),
            std::string::npos)
      << lines[0];
}

TEST_F(ClaudeCodeTest, ListsTheProgramsModelAliases) {
  agents.set_scenario({{"claude",
                        {{"control", {{"models", {{{"value", "default"}}, {{"name", "no value"}}, {{"value", "opus"}}}}}},
                         {"runs", CliJson::array({{{"stdin", "lines"}}})}}}});
  auto provider = make();
  auto models = provider->fetch_supported_models({});
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(*models, (std::vector<std::string>{"default", "opus"}));
  EXPECT_EQ(agents.wait_run(0)["argv"], CliJson::array({"--input-format", "stream-json", "--output-format",
                                                        "stream-json", "--verbose"}));

  agents.set_scenario({{"claude", {{"control", {{"initialize", "exit"}}}, {"runs", CliJson::array({{{"stdin", "lines"}}})}}}});
  models = provider->fetch_supported_models({});
  ASSERT_TRUE(models.has_value());
  EXPECT_TRUE(models->empty());
}

TEST_F(ClaudeCodeTest, AControlAnswerThatNeverComesTimesOut) {
  agents.set_scenario({{"claude", {{"control", {{"initialize", "ignore"}}}, {"runs", CliJson::array({{{"stdin", "lines"}}})}}}});
  auto child = cli::CliChild::spawn({.program = agents.program("claude"), .args = claude_code::base_arguments()});
  ASSERT_TRUE(child.has_value());
  auto answer = claude_code::exchange_control(*child, "req_0", claude_code::ControlRequestBody::initialize(), {},
                                              std::chrono::seconds(1));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "Claude CLI initialize timed out after 1s");
}

TEST_F(ClaudeCodeTest, AskingTheUserBeforeTheProgramRunsATool) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  const CliJson input = {{"command", "ls"}};
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::text_delta("before")), step::json(line::can_use_tool("q1", "Bash", input, "tu_1")),
              step::read_line(), step::json(line::text_delta("after")), step::json(line::result())})}));
  struct Case {
    Permission permission;
    std::string answer;
  };
  const Case cases[] = {
      {Permission::AllowOnce,
       R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
       R"({"behavior":"allow","updatedInput":{"command":"ls"},"toolUseID":"tu_1"}}})"},
      {Permission::AlwaysAllow,
       R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
       R"({"behavior":"allow","updatedInput":{"command":"ls"},"toolUseID":"tu_1"}}})"},
      {Permission::DenyOnce,
       R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
       R"({"behavior":"deny","message":"User denied the tool call"}}})"},
      {Permission::Cancel,
       R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
       R"({"behavior":"deny","message":"User denied the tool call"}}})"},
  };
  std::size_t run = 0;
  for (const auto& c : cases) {
    auto provider = make();
    auto stream = open(*provider, hi());
    auto before = stream.next({});
    ASSERT_TRUE(before && *before);
    auto question = stream.next({});
    ASSERT_TRUE(question && *question);
    const auto& message = *(*question)->first;
    ASSERT_EQ(message.content.size(), 1u);
    const auto* action = message.content[0].as<conversation::ActionRequired>();
    ASSERT_NE(action, nullptr);
    const auto* confirmation = std::get_if<conversation::ToolConfirmationAction>(&action->data);
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->id, "q1");
    EXPECT_EQ(confirmation->tool_name, "Bash");
    EXPECT_EQ(confirmation->arguments, input);
    EXPECT_FALSE(message.id.has_value());

    EXPECT_FALSE(provider->handle_permission_confirmation("unknown", {conversation::PrincipalType::Tool, c.permission}, {}));
    EXPECT_TRUE(provider->handle_permission_confirmation("q1", {conversation::PrincipalType::Tool, c.permission}, {}));
    EXPECT_FALSE(provider->handle_permission_confirmation("q1", {conversation::PrincipalType::Tool, c.permission}, {}));
    std::vector<MessageStreamItem> rest;
    while (auto item = stream.next({})) rest.push_back(std::move(*item));
    ASSERT_EQ(rest.size(), 2u);
    ASSERT_TRUE(rest[0]);
    EXPECT_EQ(rest[0]->first->as_concat_text(), "after");
    EXPECT_NE(rest[0]->first->id, (*before)->first->id);
    const auto lines = stdin_lines(run, 3);
    EXPECT_EQ(lines[2], c.answer);
    ++run;
  }
}

TEST_F(ClaudeCodeTest, AQuestionLeftByADroppedTurnIsRefusedBeforeTheNextLine) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::can_use_tool("q1", "Bash", CliJson::object(), "tu_1")), step::read_line(),
              step::json(line::result())}),
       steps({step::json(line::text_delta("fine")), step::json(line::result())})}));
  auto provider = make();
  {
    auto stream = open(*provider, hi());
    auto question = stream.next({});
    ASSERT_TRUE(question && *question);
  }
  EXPECT_TRUE(texts_of(turn(*provider, hi("next"))).ends_with("fine"));
  EXPECT_FALSE(provider->handle_permission_confirmation("q1", {conversation::PrincipalType::Tool, Permission::AllowOnce}, {}));
  const auto lines = stdin_lines(0, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
                      R"({"behavior":"deny","message":"Stream cancelled"}}})");
  EXPECT_NE(lines[3].find("Human: next"), std::string::npos);
}

TEST(ClaudeCodeStreamReader, HandsOnOnlyNonEmptyTextDeltas) {
  using Kind = claude_code::StreamLine::Kind;
  struct Case {
    const char* line;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}}})",
       Kind::Text, "hi"},
      // Members in another order, and others beside them.
      {R"({"uuid":"u","event":{"delta":{"text":"a\nb","type":"text_delta"},"index":0,"type":"content_block_delta"},)"
       R"("type":"stream_event","parent_tool_use_id":null})",
       Kind::Text, "a\nb"},
      {R"(  {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}}  )",
       Kind::Text, "x"},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"t"}}})",
       Kind::Skip, ""},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
       Kind::Skip, ""},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":7}}})",
       Kind::Skip, ""},
      {R"({"type":"stream_event","event":[{"type":"content_block_delta"}]})", Kind::Skip, ""},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"cut")",
       Kind::Skip, ""},
      {R"({"type":"assistant","message":{}})", Kind::Skip, ""},
      {R"({"type":"system","model":"opus"})", Kind::System, ""},
      {"not json", Kind::Skip, ""},
  };
  for (const auto& c : cases) {
    claude_code::StreamJsonReader reader;
    const auto read = reader.read(c.line);
    EXPECT_EQ(read.kind, c.kind) << c.line;
    EXPECT_EQ(read.text, c.text) << c.line;
  }
}

TEST_F(ClaudeCodeTest, AFailedStartIsTheStreamsErrorAndTheNextRequestStartsAgain) {
  testing::ScopedEnv mode("NUVEX_MODE", "approve");
  agents.set_scenario({{"claude", {{"control", {{"initialize", "error"}}}, {"runs", CliJson::array({{{"stdin", "lines"}}})}}}});
  auto provider = make();
  auto refused = session_context::with_session_id("s1", [&] {
    return provider->stream(provider_types::ModelConfig("default"), "", hi(), {}, {});
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "initialize failed: refused");

  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::text_delta("up")), step::json(line::result())})}));
  EXPECT_EQ(texts_of(turn(*provider, hi())), "up");
  EXPECT_EQ(agents.runs().size(), 2u);

  // A program gone from where creation found it.
  auto orphan = make();
  fs::remove(agents.program("claude"));
  auto missing = orphan->stream(provider_types::ModelConfig("default"), "", hi(), {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), fmt::format("Failed to spawn Claude CLI command '\"{}\"': No such file or directory "
                                                "(os error 2).",
                                                agents.program("claude").string()));
}

TEST_F(ClaudeCodeTest, AnOverLongLineEndsTheTurnAndTheProgram) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::long_line(cli::kMaxLine + 1), step::json(line::result())}),
       steps({step::json(line::text_delta("fresh")), step::json(line::result())})}));
  auto provider = make();
  EXPECT_EQ(last_error(turn(*provider, hi())), "Failed to read streaming output: line exceeds 16 MiB");
  // The new program replays its scenario from the start: give it the good turn.
  agents.set_scenario(fakes::FakeCliAgents::claude({steps({step::json(line::text_delta("fresh")), step::json(line::result())})}));
  EXPECT_EQ(texts_of(turn(*provider, hi())), "fresh");
  EXPECT_EQ(agents.runs().size(), 2u);
}

TEST_F(ClaudeCodeTest, DroppingTheProviderEndsWhatItsProgramStarted) {
  testing::ScopedEnv mode("NUVEX_MODE", "auto");
  CliJson scenario = fakes::FakeCliAgents::claude({steps({step::json(line::result())})});
  scenario["claude"]["runs"][0]["steps"] = steps({step::grandchild()});
  agents.set_scenario(scenario);
  auto provider = make();
  turn(*provider, hi());
  const auto record = agents.wait_run(0, [](const CliJson& r) { return !r["grandchildren"].empty(); });
  ASSERT_EQ(record["grandchildren"].size(), 1u);
  const pid_t program = record["pid"];
  const pid_t grandchild = record["grandchildren"][0];
  provider.reset();
  for (int i = 0; i < 500 && (::kill(grandchild, 0) == 0 || ::kill(program, 0) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(program, 0), 0);
  EXPECT_NE(::kill(grandchild, 0), 0) << "the program's own child outlived the provider";
}

}  // namespace
}  // namespace nuvex::providers
