// The session's own commands typed into `nuvex session` on a real terminal:
// switching model and provider, clearing and starting over, adding
// extensions, the editor, skills and compaction; and what each leaves in the
// store and sends to the model.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/session/e2e/session_pty.hpp"
#include "fakes/terminal_controls.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using fakes::OpenAiReply;
using testing::TerminalSession;

struct Typed {
  std::string line;
  std::string answer;
};

// Types each line at the prompt and waits for its answer.
void type_all(TerminalSession& s, const std::vector<Typed>& typed) {
  for (const auto& t : typed) {
    SCOPED_TRACE(t.line);
    ASSERT_TRUE(s.enter(t.line)) << s.screen();
    ASSERT_TRUE(s.shows(t.answer)) << s.screen();
  }
}

// The texts of the user messages a model call carries.
std::vector<std::string> user_texts(const fakes::SeenRequest& call) {
  std::vector<std::string> texts;
  for (const auto& m : call.json["messages"])
    if (m.value("role", "") == "user") texts.push_back(m["content"].dump());
  return texts;
}

bool mentions(const std::vector<std::string>& texts, std::string_view needle) {
  return std::ranges::any_of(texts, [&](const std::string& t) { return t.find(needle) != std::string::npos; });
}

// A provider of the user's own in the settings root: OpenAI's protocol, at
// the scripted model's address, with its own key variable and models.
void write_custom_provider(const fs::path& root, const std::string& id, const std::string& key_env,
                           const std::string& origin, const std::vector<std::string>& models) {
  base::Json list = base::Json::array();
  for (const auto& name : models) list.push_back({{"name", name}, {"context_limit", 1000}});
  const base::Json definition = {{"name", id},
                                 {"engine", "openai"},
                                 {"display_name", id},
                                 {"api_key_env", key_env},
                                 {"base_url", origin + "/v1/chat/completions"},
                                 {"models", list}};
  fakes::write_file(root / "config" / "custom_providers" / (id + ".json"), definition.dump(2));
}

TEST(SlashCommandsOnATerminal, ModelSwitchesInPlaceAcrossProvidersAndTheNextTurnsGoThere) {
  TerminalSession s(
      {OpenAiReply::text("from openai"), OpenAiReply::text("from small"), OpenAiReply::text("from other")});
  write_custom_provider(s.root(), "custom_small", "CUSTOM_SMALL_API_KEY", s.model().origin(),
                        {"small-model", "other-model"});
  write_custom_provider(s.root(), "custom_locked", "CUSTOM_LOCKED_API_KEY", s.model().origin(), {"locked-model"});
  s.start({}, {{"CUSTOM_SMALL_API_KEY", "sk-small"}});

  type_all(s, {
                  {"/model", "Current session model: 'gpt-4o' (provider 'openai')"},
                  {"hi", "from openai"},
                  {"/model --provider custom_locked", "Session continues with current provider 'openai'."},
                  {"/model --provider custom_small",
                   "Session switched from provider 'openai' / model 'gpt-4o' to provider 'custom_small' / "
                   "model 'small-model'"},
                  {"hello small", "from small"},
                  {"/model other-model",
                   "Session model switched from 'small-model' to 'other-model' for provider 'custom_small'"},
                  {"hello other", "from other"},
              });
  EXPECT_EQ(s.exit(), 0) << s.screen();

  const std::string screen = testing::plain_lines(s.screen());
  EXPECT_NE(screen.find("Tip: use '/model <name>' to switch model, or '/model --provider <name> [model]' to switch "
                        "provider."),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Cannot switch to provider 'custom_locked': "), std::string::npos) << screen;
  EXPECT_NE(screen.find("\nSet credentials via `nuvex configure` or the appropriate environment variable.\nSession "
                        "continues with current provider 'openai'."),
            std::string::npos)
      << screen;
  // Advice only: the switch went on.
  EXPECT_NE(screen.find("Warning: 'small-model' has a smaller context window (1000 tokens) than the current session ("),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find(" tokens). You may need to use /compact."), std::string::npos) << screen;

  // Each turn went to the provider and model in effect, with its key, and the
  // conversation went on across the switch.
  const auto calls = s.model().calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gpt-4o", "Bearer test-key"}, {"small-model", "Bearer sk-small"}, {"other-model", "Bearer sk-small"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].json.value("model", ""), expected[i].first) << calls[i].body;
    EXPECT_EQ(calls[i].header("Authorization"), expected[i].second);
  }
  EXPECT_TRUE(mentions(user_texts(calls[2]), "hi"));
  EXPECT_TRUE(mentions(user_texts(calls[2]), "hello small"));

  // The switch is the session's, kept in its record; the settings files
  // name no provider.
  const auto stored = testing::stored_sessions(s.root());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].provider_name, "custom_small");
  ASSERT_TRUE(stored[0].model_config);
  EXPECT_EQ(stored[0].model_config->model_name, "other-model");
  const fs::path settings = s.root() / "config" / "config.yaml";
  if (fs::exists(settings)) {
    EXPECT_EQ(fakes::read_file(settings).find("custom_small"), std::string::npos) << fakes::read_file(settings);
  }
}

// A reply whose usage names cached prompt tokens.
OpenAiReply text_with_cached_tokens(std::string_view text) {
  return {200,
          fakes::chat_event(text) +
              R"(data: {"id":"c1","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":2,)"
              R"("total_tokens":32,"prompt_tokens_details":{"cached_tokens":20}}})"
              "\n\ndata: [DONE]\n\n",
          false};
}

// The counts of one row of sessions.db, as text ("NULL" for NULL).
std::vector<std::string> stored_counts(const fs::path& root, const std::string& id) {
  auto db = sqlite::Connection::open(root / "data" / "sessions" / "sessions.db", sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db) << db.error().full_message();
  if (!db) return {};
  auto st = db->prepare(
      "SELECT total_tokens, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, "
      "accumulated_total_tokens, accumulated_cache_read_tokens FROM sessions WHERE id = ?");
  EXPECT_TRUE(st) << st.error().full_message();
  if (!st || !st->bind_text(1, id) || !st->step().value_or(false)) return {};
  std::vector<std::string> counts;
  for (int i = 0; i < st->column_count(); ++i) counts.push_back(st->column_is_null(i) ? "NULL" : st->column_text(i));
  return counts;
}

TEST(SlashCommandsOnATerminal, ClearResetsTheCurrentCountsAndNewMovesToAFreshRowLeavingTheOldOne) {
  TerminalSession s({text_with_cached_tokens("first answer"), OpenAiReply::text("second answer")});
  s.start();
  ASSERT_TRUE(s.enter("hello")) << s.screen();
  ASSERT_TRUE(s.shows("first answer")) << s.screen();
  ASSERT_TRUE(s.ready()) << s.screen();

  auto stored = testing::stored_sessions(s.root());
  ASSERT_EQ(stored.size(), 1u);
  const std::string old_id = stored[0].id;
  const auto before = stored_counts(s.root(), old_id);
  ASSERT_EQ(before.size(), 7u);
  EXPECT_NE(before[0], "0");
  EXPECT_EQ(before[3], "20");

  s.type("/clear\r");
  ASSERT_TRUE(s.shows("Chat context cleared.")) << s.screen();
  ASSERT_TRUE(s.ready()) << s.screen();
  // Only the current counts: the lifetime totals stay.
  const auto cleared = stored_counts(s.root(), old_id);
  EXPECT_EQ(cleared, (std::vector<std::string>{"0", "0", "0", "NULL", "NULL", before[5], before[6]}));
  stored = testing::stored_sessions(s.root());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message_count, 0u);
  const session::Session old_before_new = stored[0];

  s.type("/new\r");
  ASSERT_TRUE(s.shows("Started a new session \u00b7 ")) << s.screen();
  ASSERT_TRUE(s.enter("again")) << s.screen();
  ASSERT_TRUE(s.shows("second answer")) << s.screen();
  EXPECT_EQ(s.exit(), 0) << s.screen();

  stored = testing::stored_sessions(s.root());
  ASSERT_EQ(stored.size(), 2u);
  const auto old_it = std::ranges::find(stored, old_id, &session::Session::id);
  ASSERT_NE(old_it, stored.end());
  const session::Session& fresh = stored[old_it == stored.begin() ? 1 : 0];
  EXPECT_EQ(*old_it, old_before_new);
  EXPECT_EQ(fresh.name, "CLI Session");
  EXPECT_EQ(fresh.message_count, 2u);
  EXPECT_EQ(fresh.provider_name, "openai");
  EXPECT_NE(s.screen().find("Started a new session \u00b7 " + fresh.id), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find("session closed \u00b7 " + fresh.id), std::string::npos) << s.screen();

  // The new session's first turn carried nothing of the cleared one.
  const auto calls = s.model().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(mentions(user_texts(calls[1]), "hello"));
  EXPECT_TRUE(mentions(user_texts(calls[1]), "again"));
}

TEST(SlashCommandsOnATerminal, ExtensionsBuiltinsSkillsTheEditorAndCompactionAnswerAndReachTheModel) {
  fakes::FakeMcpScript mcp(base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
      "inputSchema": {"type": "object", "properties": {}}}]})"));
  TerminalSession s({OpenAiReply::text("edited answer"), OpenAiReply::text("the summary")});
  const fs::path seen = s.root() / "seen.md";
  s.start({}, {{"VISUAL", std::string(NUVEX_FIXTURES_DIR) + "/editor/fake_editor.sh"},
               {"EDITOR", ""},
               {"FAKE_EDITOR_SEEN", seen.native()},
               {"FAKE_EDITOR_CONTENT", "# Your prompt:\nplease refactor\n"}});
  const std::string extension = testing::fake_mcp_extension("fake", mcp);
  type_all(s, {
                  {"/extension " + extension, "added extension `" + extension + "`"},
                  {"/extension PORT=9000", "failed to add extension PORT=9000"},
                  {"/builtin todo", "added builtin: todo"},
                  {"/builtin nosuch", "failed to add builtin: nosuch"},
                  {"/skills", "nuvex-doc-guide"},
                  {"/edit draft words", "edited answer"},
                  {"/compact",
                   "Are you sure you want to compact this conversation? This will condense the message "
                   "history."},
              });
  s.type("\r");  // yes is preset
  ASSERT_TRUE(s.shows("Compaction complete")) << s.screen();
  EXPECT_EQ(s.exit(), 0) << s.screen();
  EXPECT_NE(testing::plain_lines(s.screen()).find("No command provided in extension string"), std::string::npos)
      << s.screen();

  // The editor got the prompt file with the pre-fill, private to the user,
  // and the file was gone afterwards.
  EXPECT_EQ(fakes::read_file(seen), "# Nuvex Prompt Editor\n\n# Your prompt:\n\ndraft words\n");
  const std::string mode = fakes::read_file(fs::path(seen.native() + ".mode"));
  const std::string path = mode.substr(0, mode.rfind(' '));
  EXPECT_EQ(mode.substr(mode.rfind(' ')), " 600\n") << mode;
  EXPECT_TRUE(fs::path(path).filename().native().starts_with("nuvex_prompt_")) << path;
  EXPECT_FALSE(fs::exists(path)) << path;

  // The edited text went as a typed message, with the added tools on offer;
  // compaction then summarised that turn.
  const auto calls = s.model().calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(mentions(user_texts(calls[0]), "please refactor")) << calls[0].body;
  EXPECT_FALSE(mentions(user_texts(calls[0]), "draft words")) << calls[0].body;
  const std::string tools = calls[0].json["tools"].dump();
  EXPECT_NE(tools.find("fake__echo"), std::string::npos) << tools;
  EXPECT_NE(tools.find("todo_write"), std::string::npos) << tools;
  EXPECT_EQ(tools.find("nosuch"), std::string::npos) << tools;
  EXPECT_NE(calls[1].body.find("please refactor"), std::string::npos) << calls[1].body;
  EXPECT_NE(calls[1].body.find("edited answer"), std::string::npos) << calls[1].body;
}

// A skill's file may come with a cloned repository: on a colour terminal
// /skills shows its name and description without the control sequences in
// them, and the chat goes on.
TEST(SlashCommandsOnATerminal, SkillsShowsASkillFilesWordsWithoutItsControlSequences) {
  TerminalSession s({});
  fakes::write_file(s.root() / "home" / ".agents" / "skills" / "x" / "SKILL.md",
                    "---\nname: \"x" + std::string(fakes::kYamlTitleSet) + "\"\ndescription: \"before " +
                        std::string(fakes::kYamlScreenAndClipboard) + " after " + std::string(fakes::kYamlEightBitCsi) +
                        " end\"\n---\nThe body.\n");
  s.start({}, {{"NO_COLOR", ""}});
  const std::size_t from = s.read_position();
  ASSERT_TRUE(s.enter("/skills")) << s.screen();
  ASSERT_TRUE(s.shows("m end")) << s.screen();
  EXPECT_EQ(s.exit(), 0) << s.screen();
  const std::string shown = s.screen().substr(from);
  EXPECT_EQ(fakes::raw_controls_in(shown), std::vector<std::string>{}) << shown;
  EXPECT_NE(shown.find("| x "), std::string::npos) << shown;
}

// The agent answers /status itself; on screen the answer is a block of its
// own under the echoed command, and a resumed chat replays each message as a
// block, the user's lines under the prompt mark, at any terminal width.
TEST(SlashCommandsOnATerminal, StatusAndTheReplayedHistoryShowOneMessagePerBlock) {
  for (const std::uint16_t columns : {120, 50}) {
    SCOPED_TRACE(columns);
    TerminalSession s({OpenAiReply::text("done")});
    s.start({}, {}, columns);
    ASSERT_TRUE(s.enter("hi")) << s.screen();
    ASSERT_TRUE(s.shows("done")) << s.screen();
    ASSERT_TRUE(s.enter("/status")) << s.screen();
    ASSERT_TRUE(s.shows("- Context: ")) << s.screen();
    EXPECT_EQ(s.exit(), 0) << s.screen();

    const std::string screen = testing::plain_lines(s.screen());
    EXPECT_NE(screen.find("/status\n\n**Session status**\n\n- Model: gpt-4o\n- Provider: openai\n"), std::string::npos)
        << screen;
    // Answered without the model.
    EXPECT_EQ(s.model().calls().size(), 1u);

    s.start({"--resume", "--history"}, {}, columns);
    EXPECT_EQ(s.exit(), 0) << s.screen();
    const std::string replay = testing::plain_lines(s.screen());
    EXPECT_NE(replay.find("4 messages restored\n> hi\n\ndone\n\n> /status\n\n**Session status**\n\n- Model: gpt-4o\n"),
              std::string::npos)
        << replay;
    EXPECT_NE(replay.find("%)\n\n"), std::string::npos) << replay;
  }
}

}  // namespace
}  // namespace nuvex::cli
