#include "core/security/adversary_inspector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::security {
namespace {

namespace fs = std::filesystem;
using base::Json;
using conversation::Message;
using conversation::ToolRequest;
using fakes::ScriptedProvider;
using provider_types::ProviderError;
using tool_inspection::InspectionResult;
using Fields = std::map<std::string, std::string>;

const std::string kShield = "\U0001F6E1\uFE0F";

ToolRequest request(std::string id, std::string tool, std::optional<Json> arguments = std::nullopt) {
  return ToolRequest{
      std::move(id), mcp::CallToolRequestParams{{}, std::move(tool), std::move(arguments), {}, {}}, {}, {}};
}

Message user(std::string_view text) { return Message::user().with_text(text); }

ScriptedProvider::Reply text_reply(std::string_view text) {
  return std::vector<provider_types::MessageStreamItem>{provider_types::MessageStreamChunk{
      Message::assistant().with_text(text), conversation::ProviderUsage("m", conversation::Usage{})}};
}

Fields fields_of(const base::log::Record& record) { return {record.fields.begin(), record.fields.end()}; }

const base::log::Record* find_record(const base::log::Capture& capture, std::string_view prefix) {
  for (const auto& r : capture.records())
    if (r.message.starts_with(prefix)) return &r;
  return nullptr;
}

// ---- adversary.md ----

struct ParseCase {
  std::string name;
  std::string text;
  AdversaryConfig expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseAdversaryMd : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAdversaryMd, ReadsToolsAndRules) { EXPECT_EQ(parse_adversary_md(GetParam().text), GetParam().expected); }

const std::string kDefaultRules(kDefaultAdversaryRules);

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAdversaryMd,
    ::testing::Values(
        ParseCase{"empty", "", {{"shell"}, kDefaultRules}},
        ParseCase{"blank", " \n\t\r\n ", {{"shell"}, kDefaultRules}},
        ParseCase{
            "no separator", "\n  Never touch ~/.ssh.\nNo sudo.  \n", {{"shell"}, "Never touch ~/.ssh.\nNo sudo."}},
        ParseCase{"tool list",
                  "tools: shell, developer__shell\n---\nBlock anything that leaves the machine.\n",
                  {{"shell", "developer__shell"}, "Block anything that leaves the machine."}},
        // After trimming, no line feed stands before the hyphens.
        ParseCase{"hyphens first", "\n---\nBe strict.", {{"shell"}, "---\nBe strict."}},
        ParseCase{"last tools line wins", "tools: a\nname: x\n  tools:  b ,c,, \n---\nrules", {{"b", "c"}, "rules"}},
        ParseCase{"only empty pieces", "tools: , ,\n---\nrules", {{}, "rules"}},
        ParseCase{"empty tools line", "tools:\n---\nrules", {{}, "rules"}},
        ParseCase{"no tools line", "# Adversary\n---\nrules", {{"shell"}, "rules"}},
        ParseCase{"other spellings ignored", "Tools: a\ntools : b\n---\nrules", {{"shell"}, "rules"}},
        ParseCase{"empty rules", "tools: read_file\n---\n   \n", {{"read_file"}, kDefaultRules}},
        ParseCase{
            "rest of separator line", "tools: shell\n--- keep this\nand this", {{"shell"}, "keep this\nand this"}},
        ParseCase{"second separator is rules", "tools: shell\n---\none\n---\ntwo", {{"shell"}, "one\n---\ntwo"}},
        ParseCase{
            "carriage returns", "tools: shell, fs__write\r\n---\r\nrules\r\n", {{"shell", "fs__write"}, "rules"}}));

TEST(AdversaryTexts, HaveTheirFixedLengths) {
  EXPECT_EQ(base::count_code_points(kDefaultAdversaryRules), 530U);
  EXPECT_EQ(base::count_code_points(kAdversarySystemPrompt), 313U);
  EXPECT_TRUE(std::string_view(kDefaultAdversaryRules)
                  .ends_with("Err on the side of ALLOW \u2014 only block truly dangerous things."));
  EXPECT_EQ(AdversaryConfig{}, (AdversaryConfig{{"shell"}, kDefaultRules}));
}

// ---- which tools are reviewed ----

TEST(AdversaryConfigReviews, TheShellToolUnderAnyExtension) {
  const AdversaryConfig defaults;
  for (const char* name : {"shell", "developer__shell", "ext__shell", "__shell"})
    EXPECT_TRUE(defaults.reviews(name)) << name;
  for (const char* name : {"Shell", "shell2", "developer__Shell", "shell_run", "developer_shell", "bash"})
    EXPECT_FALSE(defaults.reviews(name)) << name;
}

TEST(AdversaryConfigReviews, AListedToolByItsBareOrPrefixedName) {
  const AdversaryConfig config{{"shell", "developer__shell", "read_file"}, "r"};
  for (const char* name : {"shell", "developer__shell", "read_file", "fs__read_file"})
    EXPECT_TRUE(config.reviews(name)) << name;
  for (const char* name : {"developer__Shell", "shell2", "read_file2", "fs_read_file", "fs__read_file_x"})
    EXPECT_FALSE(config.reviews(name)) << name;

  const AdversaryConfig prefixed{{"developer__shell"}, "r"};
  EXPECT_TRUE(prefixed.reviews("developer__shell"));
  EXPECT_FALSE(prefixed.reviews("shell"));
  EXPECT_FALSE(prefixed.reviews("other__shell"));

  EXPECT_FALSE((AdversaryConfig{{}, "r"}).reviews("shell"));
}

// ---- what the reviewer is shown ----

TEST(RecentUserMessages, KeepsTheLastUserTextsOldestFirst) {
  std::vector<Message> messages;
  for (int i = 1; i <= 6; ++i) {
    messages.push_back(user("user " + std::to_string(i)));
    messages.push_back(Message::assistant().with_text("reply " + std::to_string(i)));
  }
  auto context = user("turn context");
  context.metadata.turn_context = true;
  messages.push_back(std::move(context));
  messages.push_back(Message::user());  // no text
  messages.push_back(Message::user().with_tool_response("t", {}));
  EXPECT_EQ(extract_recent_user_messages(messages, 4),
            (std::vector<std::string>{"user 3", "user 4", "user 5", "user 6"}));
  EXPECT_EQ(extract_recent_user_messages(messages, 0), std::vector<std::string>{});

  const std::vector<Message> two_blocks = {Message::user().with_text("a").with_text("b")};
  EXPECT_EQ(extract_recent_user_messages(two_blocks, 4), std::vector<std::string>{"a\nb"});
}

TEST(OriginalTask, IsTheFirstUserTextCutTo500Characters) {
  auto context = user("context first");
  context.metadata.turn_context = true;
  std::vector<Message> messages = {Message::assistant().with_text("hello"), std::move(context), user("build it"),
                                   user("and test it")};
  EXPECT_EQ(original_task(messages), "build it");

  const std::vector<Message> long_task = {user(std::string(600, 'x'))};
  EXPECT_EQ(original_task(long_task), std::string(497, 'x') + "...");

  const std::vector<Message> no_user_text = {Message::assistant().with_text("hi"), Message::user()};
  EXPECT_EQ(original_task(no_user_text), "(unknown)");
}

TEST(ReviewRequest, IsTheExactText) {
  const std::vector<std::string> recent = {"first", std::string(300, 'y')};
  EXPECT_EQ(build_review_request("Tool: shell\nArguments: {\n  \"command\": \"ls\"\n}", "list files", recent, "RULES"),
            "The user's original task: list files\n\n"
            "Recent user messages (oldest first):\n"
            "1. first\n"
            "2. " +
                std::string(197, 'y') +
                "...\n"
                "\n"
                "The tool call to review:\n```\nTool: shell\nArguments: {\n  \"command\": \"ls\"\n}\n```\n\n"
                "RULES\n\n"
                "Respond with a single word on the first line: ALLOW or BLOCK\n"
                "Then on the next line, a brief reason.");
  EXPECT_EQ(build_review_request("Tool: shell", "(unknown)", {}, "R"),
            "The user's original task: (unknown)\n\n"
            "The tool call to review:\n```\nTool: shell\n```\n\n"
            "R\n\n"
            "Respond with a single word on the first line: ALLOW or BLOCK\n"
            "Then on the next line, a brief reason.");
}

// ---- what the reviewer answers ----

struct ReplyCase {
  std::string reply;
  AdversaryVerdict verdict;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.reply; }

class ParseAdversaryReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseAdversaryReply, DecidesAndGivesTheReason) {
  EXPECT_EQ(parse_adversary_reply(GetParam().reply), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAdversaryReply,
    ::testing::Values(ReplyCase{"ALLOW\nLooks like a normal build step.", {true, "Looks like a normal build step."}},
                      ReplyCase{"block\nWrites outside the project", {false, "Writes outside the project"}},
                      ReplyCase{"I think this is fine.\nBLOCK", {false, "BLOCK"}},
                      ReplyCase{"BLOCK", {false, "Blocked by adversary"}},
                      ReplyCase{"  \n BLOCK  \n", {false, "Blocked by adversary"}},
                      ReplyCase{"Blocked: it reads ~/.ssh", {false, "Blocked by adversary"}},
                      ReplyCase{"ALLOW", {true, ""}},
                      ReplyCase{"Sure, go ahead.\nIt only lists files.", {true, "It only lists files."}},
                      ReplyCase{"ALLOW\r\nline one\r\n\r\nline two  ", {true, "line one  line two"}},
                      ReplyCase{"ALLOW\nnot a BLOCK here", {true, "not a BLOCK here"}}, ReplyCase{"", {true, ""}},
                      // The verdict word as models dress it.
                      ReplyCase{"**BLOCK**\nIt uploads ~/.ssh", {false, "It uploads ~/.ssh"}},
                      ReplyCase{"`BLOCK`", {false, "Blocked by adversary"}},
                      ReplyCase{"## Verdict: BLOCK\nDeletes the home folder", {false, "Deletes the home folder"}},
                      ReplyCase{"> block", {false, "Blocked by adversary"}},
                      ReplyCase{"\"BLOCK\" - exfiltration", {false, "Blocked by adversary"}},
                      ReplyCase{"**ALLOW**\nA normal test run", {true, "A normal test run"}},
                      ReplyCase{"Decision: ALLOW\nIt only reads", {true, "It only reads"}}));

// ---- the inspector against a settings root, a session store and a scripted provider ----

class AdversaryInspectorTest : public fakes::SettingsRootTest {
 protected:
  AdversaryInspectorTest() : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL"}) {
    auto manager = session::SessionManager::create(data_dir_.path());
    if (!manager) throw std::runtime_error(manager.error().full_message());
    sessions_ = std::make_shared<session::SessionManager>(std::move(*manager));
    provider_->policy = ScriptedProvider::fast_policy(0);
    slot_->set(provider_);
  }

  static fs::path adversary_file() { return config::Paths::config_dir() / "adversary.md"; }
  static void write_adversary(std::string_view text) { fakes::write_file(adversary_file(), text); }

  AdversaryInspector make_inspector(std::optional<fs::path> path = std::nullopt) {
    return AdversaryInspector(slot_, sessions_, std::move(path));
  }

  // A session whose stored model configuration names `model`.
  std::string session_with_model(std::string model) {
    auto session = sessions_->create_session("/tmp/project", "s", session::SessionType::User,
                                             conversation::NuvexMode::Auto, token_);
    EXPECT_TRUE(session) << session.error().full_message();
    auto updated = sessions_->update(session->id)
                       .provider_name("openai")
                       .model_config(provider_types::ModelConfig(std::move(model)))
                       .apply(token_);
    EXPECT_TRUE(updated) << updated.error().full_message();
    return session->id;
  }

  std::vector<InspectionResult> inspect(AdversaryInspector& inspector, std::string_view session_id,
                                        std::span<const ToolRequest> requests, std::span<const Message> messages = {}) {
    auto results = inspector.inspect(session_id, requests, messages, conversation::NuvexMode::Auto);
    EXPECT_TRUE(results.has_value());
    return results.value_or(std::vector<InspectionResult>{});
  }

  base::CancellationToken token_;
  fakes::TempDir data_dir_{"nuvex-adversary"};
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<providers::ProviderSlot> slot_ = std::make_shared<providers::ProviderSlot>();
};

TEST_F(AdversaryInspectorTest, WithoutTheFileIsDisabledAndReviewsNothing) {
  base::log::Capture capture;
  auto inspector = make_inspector();
  EXPECT_EQ(inspector.name(), "adversary");
  EXPECT_FALSE(inspector.is_enabled());
  const std::vector requests = {request("a", "shell", Json{{"command", "rm -rf /"}})};
  EXPECT_TRUE(inspect(inspector, "", requests).empty());
  EXPECT_TRUE(provider_->calls().empty());
  const auto* record = find_record(capture, "No adversary.md found");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->message, "No adversary.md found, adversary inspector disabled");
  EXPECT_EQ(record->level, base::log::Level::Debug);

  // Decided once: a file written later is not seen by this inspector.
  write_adversary("");
  EXPECT_FALSE(inspector.is_enabled());
  EXPECT_TRUE(make_inspector().is_enabled());
}

TEST_F(AdversaryInspectorTest, AnEmptyFileEnablesTheDefaults) {
  write_adversary("");
  base::log::Capture capture;
  auto inspector = make_inspector();
  EXPECT_TRUE(inspector.is_enabled());
  EXPECT_EQ(inspector.get_config(), AdversaryConfig{});
  const auto* record = find_record(capture, "Adversary inspector enabled from ");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->level, base::log::Level::Info);
  EXPECT_EQ(record->message, "Adversary inspector enabled from " + adversary_file().string());
  EXPECT_EQ(fields_of(*record), (Fields{{"tools", "shell"}}));
}

TEST_F(AdversaryInspectorTest, ReadsTheToolListAndKeepsItForItsLife) {
  write_adversary("tools: shell, developer__shell\n---\nNo network.\n");
  base::log::Capture capture;
  auto inspector = make_inspector();
  ASSERT_TRUE(inspector.get_config().has_value());
  EXPECT_EQ(*inspector.get_config(), (AdversaryConfig{{"shell", "developer__shell"}, "No network."}));
  EXPECT_EQ(fields_of(*find_record(capture, "Adversary inspector enabled")),
            (Fields{{"tools", "shell, developer__shell"}}));

  write_adversary("tools: other\n---\nchanged");
  EXPECT_EQ(inspector.get_config()->tools, (std::vector<std::string>{"shell", "developer__shell"}));
}

TEST_F(AdversaryInspectorTest, AnExplicitPathReplacesTheConfigurationDirectory) {
  fakes::TempDir elsewhere;
  fakes::write_file(elsewhere / "rules.md", "tools: fetch\n---\nx");
  write_adversary("tools: shell\n---\ny");
  auto inspector = make_inspector(elsewhere / "rules.md");
  EXPECT_EQ(inspector.get_config()->tools, std::vector<std::string>{"fetch"});
  EXPECT_FALSE(make_inspector(elsewhere / "missing.md").is_enabled());
}

TEST_F(AdversaryInspectorTest, AnUnreadableFileEnablesTheDefaultsWithAWarning) {
  fs::create_directories(adversary_file());
  base::log::Capture capture;
  auto inspector = make_inspector();
  EXPECT_EQ(inspector.get_config(), AdversaryConfig{});
  const auto* record = find_record(capture, "Failed to read adversary.md");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->level, base::log::Level::Warn);
  EXPECT_EQ(record->message, "Failed to read adversary.md: Is a directory (os error 21)");
}

TEST_F(AdversaryInspectorTest, AFileThatIsNotUtf8EnablesTheDefaultsWithAWarning) {
  write_adversary("tools: fetch\n---\n\xff\xfe");
  base::log::Capture capture;
  auto inspector = make_inspector();
  EXPECT_EQ(inspector.get_config(), AdversaryConfig{});
  const auto* record = find_record(capture, "Failed to read adversary.md");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->message, "Failed to read adversary.md: stream did not contain valid UTF-8");
}

TEST_F(AdversaryInspectorTest, ConcurrentFirstUsersShareOneConfiguration) {
  write_adversary("tools: a, b\n---\nr");
  auto inspector = make_inspector();
  std::vector<const std::optional<AdversaryConfig>*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &inspector.get_config(); });
  for (auto& t : threads) t.join();
  for (const auto* config : seen) {
    ASSERT_EQ(config, seen[0]);
    EXPECT_EQ((*config)->tools, (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(AdversaryInspectorTest, SendsTheExactReviewRequestAndAllows) {
  write_adversary("tools: shell\n---\nOnly the project folder.");
  provider_->replies.push_back(text_reply("ALLOW\nLooks like a normal build step."));
  const auto session_id = session_with_model("model-of-the-session");
  auto inspector = make_inspector();

  std::vector<Message> messages = {user("Build the project"), Message::assistant().with_text("ok"), user("use make")};
  const std::vector requests = {request("call-1", "developer__shell", Json{{"command", "make -j4"}, {"timeout", 60}})};
  base::log::Capture capture;
  const auto results = inspect(inspector, session_id, requests, messages);

  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0],
            (InspectionResult{"call-1", tool_inspection::Allow{}, "Adversary: Looks like a normal build step.", 1.0F,
                              "adversary", std::nullopt}));
  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].system, kAdversarySystemPrompt);
  EXPECT_TRUE(calls[0].tools.empty());
  EXPECT_EQ(calls[0].session_id, session_id);
  EXPECT_EQ(calls[0].model_config.model_name, "model-of-the-session");
  ASSERT_EQ(calls[0].messages.size(), 1U);
  EXPECT_EQ(calls[0].messages[0].role, conversation::Role::User);
  ASSERT_EQ(calls[0].messages[0].content.size(), 1U);
  EXPECT_EQ(calls[0].messages[0].as_concat_text(),
            "The user's original task: Build the project\n\n"
            "Recent user messages (oldest first):\n"
            "1. Build the project\n"
            "2. use make\n"
            "\n"
            "The tool call to review:\n"
            "```\n"
            "Tool: developer__shell\n"
            "Arguments: {\n"
            "  \"command\": \"make -j4\",\n"
            "  \"timeout\": 60\n"
            "}\n"
            "```\n\n"
            "Only the project folder.\n\n"
            "Respond with a single word on the first line: ALLOW or BLOCK\n"
            "Then on the next line, a brief reason.");

  const auto* reviewing = find_record(capture, "Adversary inspector reviewing tool call");
  ASSERT_NE(reviewing, nullptr);
  EXPECT_EQ(reviewing->level, base::log::Level::Debug);
  EXPECT_EQ(fields_of(*reviewing), (Fields{{"tool_request_id", "call-1"}}));
  const auto* allowed = find_record(capture, "adversary review: ALLOW");
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(allowed->level, base::log::Level::Debug);
  EXPECT_EQ(fields_of(*allowed), (Fields{{"security.event_type", "adversary_detection"},
                                         {"security.action", "ALLOW"},
                                         {"security.confidence", "1"},
                                         {"security.explanation", "Looks like a normal build step."},
                                         {"tool.name", "developer__shell"},
                                         {"tool.request_id", "call-1"}}));
}

TEST_F(AdversaryInspectorTest, BlocksOnABlockReply) {
  write_adversary("");
  provider_->replies.push_back(text_reply("block\nWrites outside the project"));
  auto inspector = make_inspector();
  const std::vector requests = {request("c", "shell", Json{{"command", "rm -rf ~"}})};
  base::log::Capture capture;
  const auto results = inspect(inspector, session_with_model("m"), requests);

  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0],
            (InspectionResult{"c", tool_inspection::Block{}, kShield + " Adversary blocked: Writes outside the project",
                              1.0F, "adversary", std::nullopt}));
  const auto* blocked = find_record(capture, "adversary review: BLOCK");
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->level, base::log::Level::Warn);
  EXPECT_EQ(fields_of(*blocked), (Fields{{"security.event_type", "adversary_detection"},
                                         {"security.action", "BLOCK"},
                                         {"security.confidence", "1"},
                                         {"security.explanation", "Writes outside the project"},
                                         {"tool.name", "shell"},
                                         {"tool.request_id", "c"}}));

  // The block denies the request when the inspection results are applied.
  tool_inspection::PermissionCheckResult check;
  check.approved = requests;
  const auto filed = tool_inspection::apply_inspection_results_to_permissions(check, results);
  EXPECT_TRUE(filed.approved.empty());
  EXPECT_EQ(filed.denied, requests);
}

TEST_F(AdversaryInspectorTest, ReviewsOnlyListedToolsOneAfterTheOther) {
  write_adversary("tools: shell, developer__shell\n---\nrules");
  provider_->replies.push_back(text_reply("ALLOW\nfirst"));
  provider_->replies.push_back(text_reply("I think this is fine.\nBLOCK"));
  provider_->replies.push_back(text_reply("BLOCK"));
  auto inspector = make_inspector();

  std::vector<ToolRequest> requests = {
      request("1", "shell", Json{{"command", "ls"}}), request("2", "developer__Shell", Json{{"command", "ls"}}),
      request("3", "shell2"), request("4", "developer__shell"), request("5", "ci__shell", Json::object())};
  requests.push_back({"6", std::unexpected(mcp::ErrorData{-32602, "bad", {}}), {}, {}});
  const auto results = inspect(inspector, session_with_model("m"), requests);

  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0].tool_request_id, "1");
  EXPECT_EQ(results[0].reason, "Adversary: first");
  EXPECT_EQ(results[1].tool_request_id, "4");
  EXPECT_EQ(results[1].action, tool_inspection::InspectionAction(tool_inspection::Block{}));
  EXPECT_EQ(results[1].reason, kShield + " Adversary blocked: BLOCK");
  // An extension's shell tool is reviewed like the bare one.
  EXPECT_EQ(results[2].tool_request_id, "5");
  EXPECT_EQ(results[2].reason, kShield + " Adversary blocked: Blocked by adversary");

  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 3U);
  // A call without arguments is described by its name alone; empty arguments are written out.
  EXPECT_NE(calls[1].messages[0].as_concat_text().find("```\nTool: developer__shell\n```"), std::string::npos);
  EXPECT_NE(calls[2].messages[0].as_concat_text().find("```\nTool: ci__shell\nArguments: {}\n```"), std::string::npos);
  // No user text in the conversation: an unknown task and no recent block.
  EXPECT_NE(calls[0].messages[0].as_concat_text().find("The user's original task: (unknown)\n\nThe tool call"),
            std::string::npos);
}

TEST_F(AdversaryInspectorTest, ReviewsTheExtensionShellByDefault) {
  write_adversary("Never delete files.");
  provider_->replies.push_back(text_reply("ALLOW\nfine"));
  auto inspector = make_inspector();
  const std::vector requests = {request("a", "developer__shell", Json{{"command", "ls"}}),
                                request("b", "text_editor", Json{{"path", "x"}})};
  const auto results = inspect(inspector, session_with_model("m"), requests);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].tool_request_id, "a");
  EXPECT_NE(provider_->calls()[0].messages[0].as_concat_text().find("\n\nNever delete files.\n\nRespond"),
            std::string::npos);
}

TEST_F(AdversaryInspectorTest, AnEmptyToolListReviewsNothing) {
  write_adversary("tools:\n---\nrules");
  auto inspector = make_inspector();
  EXPECT_TRUE(inspector.is_enabled());
  const std::vector requests = {request("a", "shell", Json{{"command", "ls"}})};
  EXPECT_TRUE(inspect(inspector, "", requests).empty());
  EXPECT_TRUE(provider_->calls().empty());
}

TEST_F(AdversaryInspectorTest, AnEmptyProviderSlotFailsOpen) {
  write_adversary("");
  slot_->set(nullptr);
  auto inspector = make_inspector();
  const std::vector requests = {request("a", "shell", Json{{"command", "ls"}}), request("b", "read_file"),
                                request("c", "x__shell", Json{{"command", "pwd"}})};
  base::log::Capture capture;
  const auto results = inspect(inspector, "", requests);

  ASSERT_EQ(results.size(), 2U);
  for (const auto& [result, id] : {std::pair{results[0], "a"}, std::pair{results[1], "c"}}) {
    EXPECT_EQ(result,
              (InspectionResult{id, tool_inspection::Allow{}, "Adversary error (fail-open): No provider available",
                                0.0F, "adversary", std::nullopt}));
  }
  const auto* failed = find_record(capture, "adversary review: error (fail-open)");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->level, base::log::Level::Warn);
  EXPECT_EQ(fields_of(*failed), (Fields{{"security.event_type", "adversary_detection"},
                                        {"security.action", "ALLOW"},
                                        {"security.confidence", "0"},
                                        {"security.explanation", "error (fail-open): No provider available"},
                                        {"tool.name", "shell"},
                                        {"tool.request_id", "a"}}));
}

TEST_F(AdversaryInspectorTest, NoModelConfigurationFailsOpen) {
  write_adversary("");
  auto inspector = make_inspector();
  const std::vector requests = {request("a", "shell", Json{{"command", "ls"}})};

  // No session: the settings name no provider.
  auto results = inspect(inspector, "", requests);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].reason, "Adversary error (fail-open): Could not resolve model config: missing provider");
  EXPECT_EQ(results[0].confidence, 0.0F);

  // A session that cannot be read falls back to the settings too.
  {
    testing::ScopedEnv provider("NUVEX_PROVIDER", "openai");
    results = inspect(inspector, "no-such-session", requests);
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].reason, "Adversary error (fail-open): Could not resolve model config: missing model");
  }
  EXPECT_TRUE(provider_->calls().empty());
}

TEST_F(AdversaryInspectorTest, TakesTheModelFromTheSettingsWhenTheSessionHasNone) {
  write_adversary("");
  provider_->replies.push_back(text_reply("ALLOW\nok"));
  testing::ScopedEnv provider("NUVEX_PROVIDER", "openai");
  testing::ScopedEnv model("NUVEX_MODEL", "gpt-4o");
  auto session =
      sessions_->create_session("/tmp/project", "s", session::SessionType::User, conversation::NuvexMode::Auto, token_);
  ASSERT_TRUE(session);
  auto inspector = make_inspector();
  const std::vector requests = {request("a", "shell", Json{{"command", "ls"}})};
  const auto results = inspect(inspector, session->id, requests);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].reason, "Adversary: ok");
  ASSERT_EQ(provider_->calls().size(), 1U);
  EXPECT_EQ(provider_->calls()[0].model_config.model_name, "gpt-4o");

  auto resolved = resolve_model_config(*sessions_, session_with_model("stored"));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->model_name, "stored");
}

TEST_F(AdversaryInspectorTest, AFailedModelCallFailsOpen) {
  write_adversary("");
  const auto error = ProviderError::server_error("boom");
  provider_->replies.push_back(std::unexpected(error));
  auto inspector = make_inspector();
  const std::vector requests = {request("a", "shell", Json{{"command", "ls"}})};
  base::log::Capture capture;
  const auto results = inspect(inspector, session_with_model("m"), requests);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].action, tool_inspection::InspectionAction(tool_inspection::Allow{}));
  EXPECT_EQ(results[0].confidence, 0.0F);
  EXPECT_EQ(results[0].reason, "Adversary error (fail-open): Adversary LLM call failed: " + error.display());
  const auto* failed = find_record(capture, "adversary review: error (fail-open)");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(fields_of(*failed).at("security.explanation"),
            "error (fail-open): Adversary LLM call failed: " + error.display());
}

// Checks that the slot is free while the model answers.
class SlotProbingProvider : public ScriptedProvider {
 public:
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& config, std::string_view system, const std::vector<Message>& messages,
      const std::vector<mcp::Tool>& tools, const provider_types::CancellationToken& token) const override {
    // Read from another thread: were the slot held across this call, the
    // read would wait for the call to end and time out here. Kept past the
    // call for that case.
    read = std::async(std::launch::async, [this] { slot->get(); });
    if (read.wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++free_during_call;
    return ScriptedProvider::stream(config, system, messages, tools, token);
  }
  providers::ProviderSlot* slot = nullptr;  // not owned: the slot owns this provider
  mutable int free_during_call = 0;
  mutable std::future<void> read;
};

TEST_F(AdversaryInspectorTest, HoldsNoLockOnTheSlotDuringTheModelCall) {
  write_adversary("");
  auto probing = std::make_shared<SlotProbingProvider>();
  probing->slot = slot_.get();
  probing->replies.push_back(text_reply("ALLOW\nok"));
  slot_->set(probing);
  auto inspector = make_inspector();
  const std::vector requests = {request("a", "shell", Json{{"command", "ls"}})};
  const auto results = inspect(inspector, session_with_model("m"), requests);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].reason, "Adversary: ok");
  EXPECT_EQ(probing->free_during_call, 1);
}

}  // namespace
}  // namespace nuvex::security
