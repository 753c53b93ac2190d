#include "providers/codex_format.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::providers::codex {
namespace {

namespace fs = std::filesystem;
using conversation::Message;
using conversation::NuvexMode;
using provider_types::ProviderError;
using provider_types::ThinkingEffort;
using Kind = ProviderError::Kind;

config::ExtensionConfig stdio(std::string name, std::string cmd, std::vector<std::string> args, config::Envs::Map env) {
  return config::ExtensionConfig::Stdio{
      .name = std::move(name), .cmd = std::move(cmd), .args = std::move(args), .envs = config::Envs(std::move(env))};
}

config::ExtensionConfig http(std::string name, std::string uri, std::map<std::string, std::string> headers,
                             std::optional<std::string> socket = std::nullopt) {
  return config::ExtensionConfig::StreamableHttp{
      .name = std::move(name), .uri = std::move(uri), .headers = std::move(headers), .socket = std::move(socket)};
}

conversation::ToolResult text_result(std::vector<std::string> texts) {
  mcp::CallToolResult result;
  for (auto& text : texts) result.content.push_back(mcp::TextContent{std::move(text), {}, {}});
  return result;
}

TEST(TomlQuote, EscapesControlsQuotesAndBackslashes) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"a\"b\\c\x1b", R"("a\"b\\c\u001B")"},
           {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           {std::string("nul\0", 4) + "\x7f", R"("nul\u0000\u007F")"},
           {"next\xc2\x85line", R"("next\u0085line")"},
           {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
       }) {
    EXPECT_EQ(toml_quote(c.in), c.out) << c.in;
  }
}

TEST(McpOverrides, NameValuesInsteadOfCarryingThemOnTheCommandLine) {
  auto overrides = codex_mcp_config_overrides({
      stdio("Files Server", "npx", {}, {{"TOKEN_B", "b-secret"}, {"API_A", "a-secret"}}),
      config::ExtensionConfig::Builtin{.name = "developer"},
      stdio("git", "uvx", {"mcp-git", "--repo \"x\""}, {}),
      http("Remote", "https://mcp.example/mcp", {{"X-Key", "hdr-secret"}, {"Authorization", "Bearer t"}}),
  });
  ASSERT_TRUE(overrides) << overrides.error().message();
  EXPECT_EQ(overrides->overrides, (std::vector<std::string>{
                                      R"(mcp_servers.filesserver.command="npx")",
                                      R"(mcp_servers.filesserver.env_vars=["API_A", "TOKEN_B"])",
                                      R"(mcp_servers.git.command="uvx")",
                                      R"(mcp_servers.git.args=["mcp-git", "--repo \"x\""])",
                                      R"(mcp_servers.remote.url="https://mcp.example/mcp")",
                                      R"(mcp_servers.remote.env_http_headers={"Authorization" = "NUVEX_MCP_3_0", )"
                                      R"("X-Key" = "NUVEX_MCP_3_1"})",
                                  }));
  EXPECT_EQ(overrides->env, (std::vector<std::pair<std::string, std::string>>{{"API_A", "a-secret"},
                                                                              {"TOKEN_B", "b-secret"},
                                                                              {"NUVEX_MCP_3_0", "Bearer t"},
                                                                              {"NUVEX_MCP_3_1", "hdr-secret"}}));
  for (const auto& text : overrides->overrides)
    for (const char* secret : {"a-secret", "b-secret", "hdr-secret", "Bearer t"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(McpOverrides, RefusesWhatTheProgramCannotBeGiven) {
  struct Case {
    std::vector<config::ExtensionConfig> extensions;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{stdio("a", "x", {}, {{"TOKEN", "one"}}), stdio("b", "y", {}, {{"TOKEN", "two"}})},
       "Codex provider cannot pass two values of TOKEN to MCP servers 'a' and 'b'"},
      {{stdio("a", "x", {}, {{"TOKEN", "same"}}), stdio("b", "y", {}, {{"TOKEN", "same"}})}, ""},
      {{http("Sock Server", "http://localhost/mcp", {}, "/run/mcp.sock")},
       "Codex provider does not support socket-backed Streamable HTTP extension 'sockserver'; use a provider that "
       "preserves socket-backed MCP transport, or remove the socket setting only if remote HTTP is intended"},
  };
  for (const auto& c : cases) {
    auto overrides = codex_mcp_config_overrides(c.extensions);
    if (c.error.empty()) {
      ASSERT_TRUE(overrides) << overrides.error().message();
      EXPECT_EQ(overrides->env.size(), 1u);
    } else {
      ASSERT_FALSE(overrides);
      EXPECT_EQ(overrides.error().message(), c.error);
    }
  }
}

TEST(MapThinkingEffort, PrefersTheRequestThenAKnownSettingThenHigh) {
  struct Case {
    std::optional<ThinkingEffort> effort;
    std::optional<std::string_view> configured;
    const char* expected;
  };
  for (const auto& c : {Case{ThinkingEffort::Off, "low", "none"}, Case{ThinkingEffort::Max, std::nullopt, "xhigh"},
                        Case{ThinkingEffort::Medium, std::nullopt, "medium"}, Case{std::nullopt, std::nullopt, "high"},
                        Case{std::nullopt, "XHigh", "xhigh"}, Case{std::nullopt, "extreme", "high"}}) {
    EXPECT_EQ(map_thinking_effort(c.effort, c.configured), c.expected);
  }
}

TEST(PrepareInput, RendersTheConversationAsOnePrompt) {
  fakes::TempDir images;
  Message hidden = Message::user().with_text("not for the model");
  hidden.metadata.agent_visible = false;
  mcp::CallToolRequestParams call;
  call.name = "shell";
  const std::vector<Message> messages = {
      Message::user().with_text("hi"),
      hidden,
      Message::assistant()
          .with_text("let me look")
          .with_tool_request("t1", call)
          .with_tool_request("bad", std::unexpected(mcp::ErrorData{-32602, "no such tool", {}})),
      Message::user()
          .with_tool_response("t1", text_result({"one", "two"}))
          .with_tool_response("t2", std::unexpected(mcp::ErrorData{-1, "failed", {}})),
  };
  struct Case {
    std::string system;
    std::string prompt;
  };
  const std::string body =
      "Human: hi\n\n"
      "Assistant: let me look\n[tool_use: shell id=t1]\n\n"
      "Human: [tool_result id=t1] one\ntwo\n\n"
      "Assistant: ";
  for (const auto& c : {Case{"# Extensions\nuse the tools\n", body}, Case{"Be brief.", "Be brief.\n\n" + body}}) {
    auto input = prepare_input(c.system, messages, images.path());
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->prompt, c.prompt);
    EXPECT_TRUE(input->images.empty());
  }
}

TEST(PrepareInput, HandsImagesOverAsPrivateFilesThatGoAfterTheRequest) {
  fakes::TempDir images;
  const std::string png = "\x89PNG\r\n\x1a\nbytes";
  fs::path kept;
  {
    auto input = prepare_input(
        "", {Message::user().with_text("look").with_image(base::base64_encode(png), "image/png")}, images.path());
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->prompt, "Human: look\n\nAssistant: ");
    ASSERT_EQ(input->images.size(), 1u);
    kept = input->images[0].path();
    EXPECT_EQ(kept.parent_path(), images.path());
    EXPECT_TRUE(kept.filename().string().starts_with(".tmp"));
    EXPECT_EQ(kept.extension(), ".png");
    EXPECT_EQ(kept.filename().string().size(), std::string(".tmpXXXXXX.png").size());
    EXPECT_EQ(fakes::read_file(kept), png);
    EXPECT_EQ(fakes::mode_of(kept) & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(kept));

  struct Case {
    std::string data;
    std::string mime;
    std::string error;
  };
  for (const auto& c :
       {Case{base::base64_encode("GIF89a"), "image/gif", "Unsupported image MIME type for Codex: image/gif"},
        Case{"not base64!", "image/png", "Failed to decode image: Invalid input"}}) {
    auto input = prepare_input("", {Message::user().with_image(c.data, c.mime)}, images.path());
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), ProviderError::request_failed(c.error));
  }
  EXPECT_TRUE(fs::is_empty(images.path()));
}

TEST(BuildArgs, FollowsTheModelEffortAndMode) {
  CommandLine line{
      .model_name = "gpt-5.2", .effort = "high", .mode = NuvexMode::Auto, .skip_git_check = false, .images = {}};
  EXPECT_EQ(build_args(line, {}),
            (std::vector<std::string>{"exec", "-m", "gpt-5.2", "-c", "model_reasoning_effort=\"high\"", "--json",
                                      "--yolo", "-"}));

  line = {.model_name = "o3", .effort = "low", .mode = NuvexMode::Chat, .skip_git_check = true, .images = {"/i/a.png"}};
  EXPECT_EQ(
      build_args(line, {"mcp_servers.a.command=\"x\""}),
      (std::vector<std::string>{"exec", "-c", "model_reasoning_effort=\"low\"", "-c", "mcp_servers.a.command=\"x\"",
                                "--json", "--sandbox", "read-only", "--skip-git-repo-check", "-i", "/i/a.png", "-"}));

  for (auto mode : {NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Chat})
    EXPECT_EQ(mode_flags(mode), (std::vector<std::string>{"--sandbox", "read-only"}));
  EXPECT_EQ(mode_flags(NuvexMode::Auto), std::vector<std::string>{"--yolo"});
}

TEST(ReadEvents, TurnsTheOutputIntoOneReplyOrItsError) {
  struct Case {
    std::vector<std::string> lines;
    provider_types::ProviderResult<std::string> reply;
  };
  const std::string thread = R"({"type":"thread.started","thread_id":"th_1"})";
  const std::string usage_only = R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":2}})";
  auto message = [](std::string text) {
    return R"({"type":"item.completed","item":{"type":"agent_message","text":")" + text + R"("}})";
  };
  auto failed = [](std::string text) { return R"({"type":"turn.failed","error":{"message":")" + text + R"("}})"; };
  const std::vector<Case> cases = {
      {{thread, message("Hello there"), usage_only}, "Hello there"},
      {{message("one"), message("   "), message("two")}, "one\n\ntwo"},
      {{R"({"type":"result","result":"legacy","content":[{"text":"a"},{"no":"text"}],"text":"b"})"},
       "a\n\nb\n\nlegacy"},
      {{failed("Rate Limit reached for gpt-5.2")},
       std::unexpected(ProviderError::rate_limit_exceeded("Rate Limit reached for gpt-5.2"))},
      {{R"({"type":"error","message":"context_length_exceeded: too long"})"},
       std::unexpected(ProviderError::context_length_exceeded("context_length_exceeded: too long"))},
      {{failed("boom")}, std::unexpected(ProviderError::request_failed("Codex CLI error: boom"))},
      {{message("kept"), failed("boom")}, "kept"},
      {{"plain text", "second line"}, "plain text\nsecond line"},
      {{thread, usage_only}, thread + "\n" + usage_only},
      {{}, std::unexpected(ProviderError::request_failed("Empty response from Codex CLI"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(c.lines, read_events(c.lines)), c.reply) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(ReadEvents, TakesEachUsageCountFromTheFirstEventGivingIt) {
  const auto events = read_events({
      R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":20,"cached_input_tokens":80}})",
      R"({"type":"done","usage":{"input_tokens":5,"output_tokens":"x"}})",
  });
  conversation::Usage expected;
  expected.input_tokens = 100;
  expected.output_tokens = 20;
  expected.total_tokens = 120;
  expected.cache_read_input_tokens = 80;
  EXPECT_EQ(events.usage(), expected);

  const auto huge = read_events({R"({"type":"turn.completed","usage":{"input_tokens":9000000000,"output_tokens":1}})"});
  EXPECT_EQ(huge.usage().input_tokens, 2147483647);
  EXPECT_EQ(huge.usage().total_tokens, 2147483647);
  EXPECT_EQ(read_events({}).usage(), conversation::Usage{});
}

}  // namespace
}  // namespace nuvex::providers::codex
