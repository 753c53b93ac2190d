#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tools/pext_fixture.hpp"
#include "core/tools/summarize/collect.hpp"
#include "core/tools/summarize/factory.hpp"
#include "core/tools/summarize/prompt.hpp"
#include "core/tools/summarize/summarize_client.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::tools::summarize {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::ScriptedProvider;

ScriptedProvider::Reply text_reply(std::vector<std::string> texts) {
  auto message = conversation::Message::assistant();
  for (const auto& text : texts) message = std::move(message).with_text(text);
  message = std::move(message).with_thinking("hidden thoughts", "sig");
  return std::vector<provider_types::MessageStreamItem>{
      provider_types::MessageStreamChunk{std::move(message), conversation::ProviderUsage("m", {})}};
}

class SummarizeTest : public testing_support::PlatformExtensionTest {
 protected:
  SummarizeTest() : provider_env("NUVEX_PROVIDER", "openai"), model_env("NUVEX_MODEL", "gpt-4o") {
    provider->replies = {text_reply({"The answer.", "Second part."})};
    context.provider->set(provider);
  }

  void write(const fs::path& relative, std::string_view bytes) { fakes::write_file(work / relative, bytes); }

  mcp::CallToolResult call(std::optional<Json> arguments, std::optional<fs::path> dir = {}) {
    auto c = call_context();
    c.working_dir = dir ? *dir : work.path();
    auto result = client().call_tool(c, "summarize", std::move(arguments), {});
    EXPECT_TRUE(result);
    return result ? std::move(*result) : mcp::CallToolResult{};
  }

  std::string summarize(std::vector<std::string> paths, std::optional<std::vector<std::string>> extensions = {}) {
    Json arguments{{"paths", paths}, {"question", "What is here?"}};
    if (extensions) arguments["extensions"] = *extensions;
    return text_of(call(std::move(arguments)));
  }

  // The user text of the one model call.
  std::string prompt() const {
    auto calls = provider->calls();
    if (calls.size() != 1) return "<" + std::to_string(calls.size()) + " calls>";
    return calls[0].messages.at(0).as_concat_text();
  }

  SummarizeClient client() { return SummarizeClient(context); }

  testing::ScopedEnv provider_env;
  testing::ScopedEnv model_env;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

TEST(SummarizeRecord, ToolAndServerInformation) {
  EXPECT_EQ(base::to_compact(mcp::to_json(SummarizeClient::tool())),
            R"({"name":"summarize","description":"Load files/directories deterministically and get an LLM summary )"
            R"(in a single call. More efficient than subagent when you know what to analyze. Specify paths (files )"
            R"(or dirs that will be recursively expanded, respecting top-level .gitignore), a question to focus the )"
            R"(summary, and optionally filter by file extensions.","inputSchema":{"$schema":)"
            R"("https://json-schema.org/draft/2020-12/schema","title":"SummarizeParams","type":"object",)"
            R"("properties":{"paths":{"description":"Files or directories to include. Directories are expanded )"
            R"(recursively.","type":"array","items":{"type":"string"}},"question":{"description":"What to focus on )"
            R"(or ask about the content. This guides the summary.","type":"string"},"extensions":{"description":)"
            R"("File extensions to include (e.g., [\"rs\", \"py\"]). If not specified, includes all files.",)"
            R"("type":["array","null"],"items":{"type":"string"}}},"required":["paths","question"]}})");
  SummarizeClient client{PlatformExtensionContext{}};
  EXPECT_EQ(client.get_info()->server_info,
            (Json{{"name", "summarize"}, {"version", "1.0.0"}, {"title", "Summarize"}}));
  EXPECT_FALSE(client.get_instructions("", ""));
  EXPECT_FALSE(client.get_moim("", {}));
}

TEST(SummarizeCollect, LinesAndExtensions) {
  const std::vector<std::pair<std::string, std::size_t>> lines = {{"", 0},     {"a", 1},      {"a\n", 1},
                                                                  {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}};
  for (const auto& [text, n] : lines) EXPECT_EQ(count_lines(text), n) << text;

  struct Case {
    std::string file;
    std::optional<std::vector<std::string>> extensions;
    bool included;
  };
  const std::vector<Case> cases = {
      {"main.rs", std::nullopt, true},
      {"Makefile", std::nullopt, true},
      {"main.rs", std::vector<std::string>{"RS"}, true},
      {"MAIN.Rs", std::vector<std::string>{"rs"}, true},
      {"main.rs", std::vector<std::string>{".rs"}, false},
      {"main.rs", std::vector<std::string>{}, false},
      {"archive.tar.gz", std::vector<std::string>{"gz"}, true},
      {"archive.tar.gz", std::vector<std::string>{"tar.gz"}, false},
      {".bashrc", std::vector<std::string>{"bashrc"}, false},
      {"Makefile", std::vector<std::string>{""}, false},
      {"x.äpfel", std::vector<std::string>{"ÄPFEL"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_include_file(c.file, c.extensions), c.included) << c.file;
}

TEST(SummarizePrompt, PathsAreShownBelowTheWorkingDirectoryAsGiven) {
  const std::vector<CollectedFile> files = {{"/w/src/a.rs", "x", 1}, {"/real/w/b", "", 0}};
  const std::string files_text = "### src/a.rs (1 lines)\n~~~rs\nx\n~~~\n\n### /real/w/b (0 lines)\n~~~\n\n~~~\n\n";
  for (const char* dir : {"/w", "/w/", "/./w"}) {
    EXPECT_EQ(build_prompt(files, "Why?", dir),
              "Answer this question: Why?\n\n**Files** (2 files, 1 total lines):\n\n" + files_text)
        << dir;
  }
  // A prefix of a name is no folder: "/w" does not hold "/wx/a".
  EXPECT_TRUE(build_prompt(std::vector<CollectedFile>{{"/wx/a", "", 0}}, "q", "/w").find("### /wx/a (0 lines)") !=
              std::string::npos);
}

TEST(SummarizeCollect, AFileSwappedForALinkOrAPipeAfterTheCheckIsNotRead) {
  fakes::TempDir dir{"pext-swap"};
  fakes::write_file(dir / "outside.txt", "secret");
  fs::create_symlink(dir / "outside.txt", dir / "was_a_file.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  std::vector<CollectedFile> files;
  std::uintmax_t total = 0;
  EXPECT_TRUE(collect_file(dir / "was_a_file.txt", files, total).has_value());
  // Opening a pipe for reading would wait for a writer.
  EXPECT_TRUE(collect_file(dir / "pipe.txt", files, total).has_value());
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(collect_file(dir / "gone.txt", files, total).error(),
            "Failed to get metadata for " + (dir / "gone.txt").string() + ": No such file or directory (os error 2)");
}

TEST_F(SummarizeTest, ChecksComeFirstAndFailInBand) {
  auto c = call_context();
  c.working_dir = work.path();
  auto unknown = client().call_tool(c, "summary", Json{{"paths", {"a"}}, {"question", "q"}}, {});
  EXPECT_EQ(text_of(*unknown), "Error: Unknown tool: summary");
  EXPECT_EQ(unknown->is_error, true);
  auto no_dir = client().call_tool(call_context(), "summarize", Json{{"paths", {"a"}}, {"question", "q"}}, {});
  EXPECT_EQ(text_of(*no_dir), "Error: working_dir is required for summarize");

  struct Case {
    std::optional<Json> arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Error: Invalid parameters: invalid type: null, expected struct SummarizeParams"},
      {Json{{"paths", {"a"}}}, "Error: Invalid parameters: missing field `question`"},
      {Json{{"question", "q"}}, "Error: Invalid parameters: missing field `paths`"},
      {Json{{"paths", "a"}, {"question", "q"}},
       "Error: Invalid parameters: invalid type: string \"a\", expected a sequence"},
      {Json{{"paths", Json::array()}, {"question", "q"}}, "Error: Must provide at least one path"},
      {Json{{"paths", {"/etc"}}, {"question", "q"}}, "Error: Absolute paths are not allowed: /etc"},
  };
  for (const auto& c : cases) {
    auto result = call(c.arguments);
    EXPECT_EQ(text_of(result), c.text);
    EXPECT_EQ(result.is_error, true) << c.text;
  }
  EXPECT_TRUE(provider->calls().empty());

  // Without a provider nothing is read: a missing path is not even noticed.
  context.provider->set(nullptr);
  EXPECT_EQ(summarize({"missing"}), "Error: Provider not available");
}

TEST_F(SummarizeTest, PathsOutsideTheWorkingDirectoryAreRefused) {
  fakes::TempDir outside{"pext-outside"};
  fakes::write_file(outside / "secret.txt", "secret");
  const auto out_name = outside.path().filename().string();
  fs::create_symlink(outside / "secret.txt", work / "link.txt");
  const auto root = fs::canonical(work.path());

  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"../" + out_name + "/secret.txt",
       "Error: Path escapes working directory: " + (root / ".." / out_name / "secret.txt").string()},
      {"link.txt", "Error: Path escapes working directory: " + (root / "link.txt").string()},
      {"missing.txt", "Error: Path does not exist: " + (root / "missing.txt").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize({c.path}), c.text) << c.path;
  EXPECT_TRUE(provider->calls().empty());
}

TEST_F(SummarizeTest, CollectsInNameOrderAndBuildsTheExactPrompt) {
  write(".gitignore", "*.log\nbuild/\n");
  write("src/b.rs", "fn b() {}\n");
  write("src/a.rs", "fn a() {}");
  write("src/a/inner.rs", "");
  write("src/debug.log", "ignored while walking\n");
  write("src/build/out.rs", "ignored directory\n");
  write("src/.git/config", "never read\n");
  write("top.log", "named, so read\n");
  write("src/image.bin", std::string("\xff\xfe\x00", 3));
  fs::create_symlink(work / "src/b.rs", work / "src/c_link.rs");

  auto result = call(Json{{"paths", {"top.log", "src"}}, {"question", "What is here?"}});
  EXPECT_EQ(result.is_error, false);
  EXPECT_EQ(text_of(result), "The answer.\nSecond part.\n\n---\n*Analyzed 4 files (3 lines)*");
  EXPECT_EQ(prompt(),
            "Answer this question: What is here?\n"
            "\n"
            "**Files** (4 files, 3 total lines):\n"
            "\n"
            "### top.log (1 lines)\n~~~log\nnamed, so read\n\n~~~\n\n"
            "### src/a/inner.rs (0 lines)\n~~~rs\n\n~~~\n\n"
            "### src/a.rs (1 lines)\n~~~rs\nfn a() {}\n~~~\n\n"
            "### src/b.rs (1 lines)\n~~~rs\nfn b() {}\n\n~~~\n\n");
  auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system,
            "You are an assistant that analyzes content and provides clear, concise summaries focused on answering "
            "the user's specific question. Be specific and reference relevant parts of the content when helpful.");
  EXPECT_TRUE(calls[0].tools.empty());
  EXPECT_EQ(calls[0].messages.size(), 1u);
  EXPECT_EQ(calls[0].session_id, session_id);
  EXPECT_EQ(calls[0].model_config.model_name, "gpt-4o");
}

TEST_F(SummarizeTest, AnIgnoredFolderNamedOnPurposeIsRead) {
  write(".gitignore", "build/\n*.tmp\n");
  write("build/out.txt", "made\n");
  write("build/scratch.tmp", "still ignored\n");
  EXPECT_EQ(summarize({"build"}), "The answer.\nSecond part.\n\n---\n*Analyzed 1 files (1 lines)*");
  EXPECT_EQ(prompt(),
            "Answer this question: What is here?\n\n**Files** (1 files, 1 total lines):\n\n"
            "### build/out.txt (1 lines)\n~~~txt\nmade\n\n~~~\n\n");
}

TEST_F(SummarizeTest, SizeLimitsSkipLargeFilesAndStopTheWholeCall) {
  write("big/exact.txt", std::string(102400, 'x'));
  write("big/over.txt", std::string(102401, 'x'));
  EXPECT_EQ(summarize({"big"}), "The answer.\nSecond part.\n\n---\n*Analyzed 1 files (1 lines)*");

  for (int i = 0; i < 11; ++i) write(fmt::format("many/{:02}.txt", i), std::string(100000, 'y'));
  EXPECT_EQ(summarize({"many"}), "Error: Total content size limit exceeded: 51424 bytes over the 1048576 byte limit");
  // Named one by one, the files count against the same total.
  std::vector<std::string> named;
  for (int i = 0; i < 11; ++i) named.push_back(fmt::format("many/{:02}.txt", i));
  EXPECT_EQ(summarize(named), "Error: Total content size limit exceeded: 51424 bytes over the 1048576 byte limit");
  EXPECT_EQ(provider->calls().size(), 1u);
}

TEST_F(SummarizeTest, NothingCollectedOrAFailedModelCallIsAnError) {
  write("main.rs", "fn main() {}\n");
  write("notes.md", "# notes\n");
  EXPECT_EQ(summarize({"."}, std::vector<std::string>{"RS"}),
            "The answer.\nSecond part.\n\n---\n*Analyzed 1 files (1 lines)*");
  for (const auto& extensions : {std::vector<std::string>{}, std::vector<std::string>{".rs"}}) {
    EXPECT_EQ(summarize({"."}, extensions), "Error: No files found matching the specified paths and extensions.");
  }
  provider->replies = {ScriptedProvider::Reply(std::unexpected(provider_types::ProviderError::server_error("busy")))};
  auto failed = call(Json{{"paths", {"main.rs"}}, {"question", "q"}});
  EXPECT_EQ(text_of(failed),
            "Error: LLM call failed: " + provider_types::ProviderError::server_error("busy").display());
  EXPECT_EQ(failed.is_error, true);
}

TEST_F(SummarizeTest, TheTableRowBuildsTheClient) {
  auto built = make_client(context);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->get_info()->server_info.value()["name"], "summarize");
}

}  // namespace
}  // namespace nuvex::tools::summarize
