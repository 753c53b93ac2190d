#include "core/session_naming/session_naming.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "core/session/session_fixture.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/model_setup.hpp"
#include "providers/simple_session_description.hpp"

namespace nuvex::session_naming {
namespace {

using nuvex::testing::ScopedEnv;

namespace fs = std::filesystem;
using namespace session;
using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ProviderUsage;
using conversation::Role;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using Reply = provider_types::ProviderResult<std::pair<Message, ProviderUsage>>;

Message user_text(std::string_view text) { return Message::user().with_text(text); }

Message assistant_text(std::string_view text) { return Message::assistant().with_text(text); }

Message hidden_user_text(std::string_view text) {
  auto m = user_text(text);
  m.metadata.user_visible = false;
  return m;
}

std::string text_of(const Message& m) {
  std::string out;
  for (const auto& block : m.content)
    if (const auto* t = block.as<mcp::TextContent>()) out += t->text;
  return out;
}

// Answers `complete` with scripted replies (the last one over and over) and
// records what each call was given, including the session id the call ran
// under.
class ScriptedProvider : public provider_types::Provider {
 public:
  struct Call {
    ModelConfig model_config;
    std::string system;
    std::vector<Message> messages;
    std::size_t tool_count = 0;
    std::optional<std::string> session_id;
  };

  std::string get_name() const override { return name; }
  provider_types::ProviderResult<provider_types::MessageStream> stream(const ModelConfig&, std::string_view,
                                                                       const std::vector<Message>&,
                                                                       const std::vector<mcp::Tool>&,
                                                                       const base::CancellationToken&) const override {
    return std::unexpected(ProviderError::not_implemented("stream"));
  }
  Reply complete(const ModelConfig& model_config, std::string_view system, const std::vector<Message>& messages,
                 const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const override {
    if (cancel_during_call) token.cancel();
    std::lock_guard lock(mutex_);
    calls.push_back(
        Call{model_config, std::string(system), messages, tools.size(), session_context::current_session_id()});
    Reply next = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return next;
  }
  bool manages_own_context() const override { return own_context; }
  bool uses_local_session_naming() const override { return local_naming; }

  void reply_with(std::string text) {
    replies = {Reply(std::pair{assistant_text(text), ProviderUsage("scripted-model", {})})};
  }

  std::string name = "scripted";
  bool own_context = false;
  bool local_naming = false;
  // The caller gives up while the model answers, and the answer still comes.
  bool cancel_during_call = false;
  mutable std::deque<Reply> replies{Reply(std::pair{assistant_text("Scripted title"), ProviderUsage()})};
  mutable std::vector<Call> calls;

 private:
  mutable std::mutex mutex_;
};

// --- Text functions -------------------------------------------------------------

TEST(StripXmlTags, RemovesElementsThenLoneTagsAndNothingElse) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Hello <b>bold</b> world <br/> end", "Hello  world  end"},
      {"a < b and c > d", "a < b and c > d"},
      {"<think>\nweighing\noptions\n</think>Title", "Title"},
      // The shortest run to the nearest closing tag, whatever its name.
      {"x <a>one</b> two</a> y", "x  two y"},
      {"  <i>x</i>  ", "    "},
      {"<note kind=\"x\">", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_xml_tags(c.input), c.expected) << c.input;
}

TEST(ExtractShortTitle, PicksTheTitleOutOfLongReplies) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      // Eight words or fewer come back untouched, spaces included.
      {"  Refund timeout fix  ", "  Refund timeout fix  "},
      {"one two three four five six seven eight", "one two three four five six seven eight"},
      {"I would call this session \"Refund timeout fix\" since that is the topic", "Refund timeout fix"},
      // A single quoted word is no candidate, so the last line wins.
      {"I would simply call it \"Refunds\" and be done with that",
       "I would simply call it \"Refunds\" and be done with that"},
      {"Either \"Alpha beta\" or rather \"Gamma delta epsilon\" as the final name", "Gamma delta epsilon"},
      // The apostrophe of can't opens nothing; otherwise "t decide, so ..." would be a phrase.
      {"The user can't decide, so the title is 'Ledger sync' for now", "Ledger sync"},
      // Other quote characters inside a phrase belong to it.
      {"Call it \"the `core` loop fix\" please, thanks a lot", "the `core` loop fix"},
      {"Maybe \"one two three four five six seven eight nine\" is far too long",
       "Maybe \"one two three four five six seven eight nine\" is far too long"},
      // An unclosed phrase is dropped.
      {"one two three four five six seven eight \"nine ten", "one two three four five six seven eight \"nine ten"},
      {"first line of thoughts\nsecond line with more words\r\n  Final answer here  \r\n\n  \n", "Final answer here"},
      {"'Quoted at the very start' then many more words follow here", "Quoted at the very start"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_short_title(c.input), c.expected) << c.input;
}

TEST(GetInitialUserMessages, TakesUserVisibleTextOfTheFirstThreeUserMessages) {
  mcp::TextContent for_model;
  for_model.text = "for the model only";
  for_model.annotations.emplace().audience = std::vector{Role::Assistant};
  mcp::ImageContent image;
  image.data = "aGk=";
  image.mime_type = "image/png";

  Message mixed = Message::user();
  mixed.content.push_back(for_model);
  mixed.content.push_back(MessageContentBlock::text("first part"));
  mixed.content.push_back(image);
  mixed.content.push_back(MessageContentBlock::text("second part"));
  Message image_only = Message::user();
  image_only.content.push_back(image);

  const std::vector<Message> messages{user_text("one"), assistant_text("reply"), hidden_user_text("hidden"), mixed,
                                      image_only,       user_text("fourth")};
  EXPECT_EQ(get_initial_user_messages(messages), (std::vector<std::string>{"one", "first part\nsecond part", ""}));
  EXPECT_TRUE(get_initial_user_messages({assistant_text("only me")}).empty());
}

TEST(MessagesForNaming, EndAtTheFirstUserMessagePastTheThree) {
  const std::vector<Message> short_one{assistant_text("hi"), user_text("one"), hidden_user_text("hidden")};
  EXPECT_EQ(messages_for_naming(short_one), short_one);
  EXPECT_TRUE(messages_for_naming({}).empty());

  // Hidden user messages do not count towards the four.
  std::vector<Message> long_one{user_text("one"), hidden_user_text("hidden"), user_text("two"),
                                assistant_text("reply"), user_text("three"), user_text("four")};
  const auto kept = long_one;
  for (int i = 0; i < 50; ++i) long_one.push_back(i % 2 ? user_text("later") : assistant_text("later"));
  EXPECT_EQ(messages_for_naming(long_one), kept);
  EXPECT_EQ(get_initial_user_messages(messages_for_naming(long_one)), get_initial_user_messages(long_one));
}

// --- Naming a session ---------------------------------------------------------------

class SessionNamingTest : public session::testing::SessionFixture {
 protected:
  // A user session with a stored model configuration and the given messages.
  Session session_with(const std::vector<Message>& messages, const fs::path& dir = "/home/u/acme-site") {
    Session s = create("", SessionType::User, dir);
    auto configured = manager().update(s.id).model_config(ModelConfig("stored-model")).apply(token_);
    EXPECT_TRUE(configured) << configured.error().full_message();
    for (const auto& m : messages) add(s.id, m);
    return s;
  }

  void add(const std::string& id, const Message& m) {
    auto added = manager().add_message(id, m, token_);
    ASSERT_TRUE(added) << added.error().full_message();
  }

  std::optional<SessionNameUpdate> name(const std::string& id) {
    auto r = maybe_update_name(manager(), id, provider_, base::CancellationToken{});
    EXPECT_TRUE(r) << r.error().full_message();
    return r ? *r : std::nullopt;
  }

  std::string stored_name(const std::string& id) { return manager().get_session(id, false, token_).value().name; }

  fakes::SettingsRoot settings_root_{{"NUVEX_MODEL"}};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

TEST_F(SessionNamingTest, UserNamedAndScheduledSessionsKeepTheirNames) {
  Session named = session_with({user_text("hello")});
  ASSERT_TRUE(manager().update(named.id).user_provided_name("Mine").apply(token_));
  EXPECT_EQ(name(named.id), std::nullopt);
  EXPECT_EQ(stored_name(named.id), "Mine");

  Session scheduled = create("", SessionType::Scheduled);
  add(scheduled.id, user_text("hello"));
  EXPECT_EQ(name(scheduled.id), std::nullopt);
  EXPECT_EQ(stored_name(scheduled.id), "");
  EXPECT_TRUE(provider_->calls.empty());
}

TEST_F(SessionNamingTest, RecipeTitleBecomesTheNameWithoutAskingTheModel) {
  const base::Json recipe = {{"title", "  Daily report  "}, {"description", "d"}, {"instructions", "i"}};
  Session s = session_with({user_text("hello")});
  ASSERT_TRUE(manager().update(s.id).recipe(recipe).apply(token_));

  auto update = name(s.id);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name, "Daily report");
  EXPECT_EQ(update->session_id, s.id);
  EXPECT_FALSE(update->user_set_name);
  EXPECT_EQ(update->message_count, 1u);
  EXPECT_EQ(stored_name(s.id), "Daily report");

  // Already named after the recipe: nothing to do.
  EXPECT_EQ(name(s.id), std::nullopt);

  Session blank = session_with({user_text("hello")});
  ASSERT_TRUE(manager().update(blank.id).recipe(base::Json{{"title", "   "}, {"description", "d"}}).apply(token_));
  EXPECT_EQ(name(blank.id), std::nullopt);
  EXPECT_EQ(stored_name(blank.id), "");
  EXPECT_TRUE(provider_->calls.empty());
}

TEST_F(SessionNamingTest, AsksAfterEachOfTheFirstThreeVisibleUserMessages) {
  Session s = session_with({});
  const char* texts[] = {"first ask", "second ask", "third ask", "fourth ask"};
  std::vector<std::size_t> calls_after;
  for (const char* text : texts) {
    add(s.id, user_text(text));
    // Hidden user messages never count towards the three.
    add(s.id, hidden_user_text("hidden note"));
    (void)name(s.id);
    calls_after.push_back(provider_->calls.size());
    add(s.id, assistant_text("answer"));
  }
  EXPECT_EQ(calls_after, (std::vector<std::size_t>{1, 2, 3, 3}));

  const std::string third_request = text_of(provider_->calls.at(2).messages.at(0));
  EXPECT_NE(third_request.find("first ask\nsecond ask\nthird ask\n---END USER MESSAGES---"), std::string::npos)
      << third_request;
  EXPECT_EQ(third_request.find("hidden note"), std::string::npos);
}

TEST_F(SessionNamingTest, ProviderWithOwnContextIsAskedOnlyAtTheFirstUserMessage) {
  provider_->own_context = true;
  Session none = session_with({assistant_text("greeting")});
  EXPECT_EQ(name(none.id), std::nullopt);

  Session s = session_with({user_text("one")});
  EXPECT_TRUE(name(s.id));
  add(s.id, user_text("two"));
  EXPECT_EQ(name(s.id), std::nullopt);
  EXPECT_EQ(provider_->calls.size(), 1u);
}

TEST_F(SessionNamingTest, RequestCarriesHintsPromptOneShotConfigAndSessionId) {
  provider_->reply_with("Acme site checkout");
  Session s = session_with({user_text("Fix the checkout"), assistant_text("ok"), user_text("and the cart")});

  auto update = name(s.id);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name, "Acme site checkout");
  EXPECT_EQ(update->message_count, 3u);
  EXPECT_FALSE(update->user_set_name);
  const Session stored = manager().get_session(s.id, false, token_).value();
  EXPECT_EQ(stored.name, "Acme site checkout");
  EXPECT_EQ(update->updated_at, stored.updated_at);

  ASSERT_EQ(provider_->calls.size(), 1u);
  const auto& call = provider_->calls[0];
  EXPECT_EQ(call.session_id, s.id);
  EXPECT_EQ(session_context::current_session_id(), std::nullopt);
  EXPECT_EQ(call.tool_count, 0u);
  EXPECT_EQ(call.system, prompt_template::render_template("session_name.md", {}).value());
  EXPECT_EQ(call.model_config.model_name, "stored-model");
  EXPECT_EQ(call.model_config.thinking_effort(), provider_types::ThinkingEffort::Off);
  EXPECT_TRUE(call.model_config.prompt_cache_disabled());
  ASSERT_EQ(call.messages.size(), 1u);
  EXPECT_EQ(call.messages[0].role, Role::User);
  EXPECT_EQ(text_of(call.messages[0]),
            "---BEGIN HINTS (optional signals like the working folder; use them only when they match the subject of "
            "the messages)---\n"
            "working folder: acme-site\n"
            "---END HINTS---\n\n"
            "---BEGIN USER MESSAGES---\n"
            "Fix the checkout\nand the cart\n"
            "---END USER MESSAGES---\n\n"
            "Generate a short title for the above messages.");
}

TEST_F(SessionNamingTest, RootWorkingDirectoryGivesNoHints) {
  Session s = session_with({user_text("hello there")}, "/");
  ASSERT_TRUE(name(s.id));
  ASSERT_EQ(provider_->calls.size(), 1u);
  EXPECT_EQ(text_of(provider_->calls[0].messages.at(0)),
            "---BEGIN USER MESSAGES---\nhello there\n---END USER MESSAGES---\n\n"
            "Generate a short title for the above messages.");
}

TEST_F(SessionNamingTest, TrailingDotAndSlashStillNameTheFolder) {
  Session s = session_with({user_text("hello there")}, "/home/u/acme-site/./");
  ASSERT_TRUE(name(s.id));
  ASSERT_EQ(provider_->calls.size(), 1u);
  EXPECT_NE(text_of(provider_->calls[0].messages.at(0)).find("working folder: acme-site\n"), std::string::npos);
}

TEST_F(SessionNamingTest, RepliesAreCleanedIntoTitles) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"<think>The user wants a\nfollow-up</think>\nAcme renewal follow-up", "Acme renewal follow-up"},
      {"After reading the messages the best fit is \"Refund timeout fix\" I believe", "Refund timeout fix"},
      {"This conversation is about\nthe nightly export of invoices\nto the archive bucket",
       "This conversation is about the nightly export of invoices to the archive bucket"},
      {"  Billing   export\tbug \n", "Billing export bug"},
      {std::string(120, 'x'), std::string(97, 'x') + "..."},
  };
  for (const auto& c : cases) {
    provider_->reply_with(c.reply);
    Session s = session_with({user_text("hello")});
    auto update = name(s.id);
    ASSERT_TRUE(update) << c.reply;
    EXPECT_EQ(update->name, c.expected) << c.reply;
    EXPECT_EQ(stored_name(s.id), c.expected) << c.reply;
  }
}

TEST_F(SessionNamingTest, LocalNamingProviderDescribesWithoutACall) {
  provider_->local_naming = true;
  Session s = session_with({user_text("Fix the flaky login test please")});
  auto update = name(s.id);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name, "Fix the flaky login");
  EXPECT_TRUE(provider_->calls.empty());
}

TEST_F(SessionNamingTest, ModelComesFromTheSettingsWhenTheSessionHasNone) {
  Session s = create();
  add(s.id, user_text("hello"));

  auto missing = maybe_update_name(manager(), s.id, provider_, base::CancellationToken{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Could not resolve model config: missing model");

  ScopedEnv model("NUVEX_MODEL", "settings-model");
  ASSERT_TRUE(name(s.id));
  ASSERT_EQ(provider_->calls.size(), 1u);
  EXPECT_EQ(provider_->calls[0].model_config.model_name, "settings-model");
  EXPECT_EQ(provider_->calls[0].model_config.thinking_effort(), provider_types::ThinkingEffort::Off);
}

TEST_F(SessionNamingTest, FailuresReachTheCallerAndKeepTheName) {
  provider_->replies = {Reply(std::unexpected(ProviderError::server_error("overloaded")))};
  Session s = session_with({user_text("hello")});
  auto failed = maybe_update_name(manager(), s.id, provider_, base::CancellationToken{});
  ASSERT_FALSE(failed);
  const auto* provider_error = failed.error().find<ProviderError>();
  ASSERT_NE(provider_error, nullptr);
  EXPECT_EQ(provider_error->kind(), ProviderError::Kind::ServerError);
  EXPECT_EQ(stored_name(s.id), "");

  auto unknown = maybe_update_name(manager(), "20000101_1", provider_, base::CancellationToken{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Session not found");

  // An override that cannot be read stops the request before the model is asked.
  fs::create_directories(fakes::SettingsRoot::path() / "config" / "prompts" / "session_name.md");
  provider_->reply_with("Never used");
  auto unreadable = maybe_update_name(manager(), s.id, provider_, base::CancellationToken{});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("invalid operation: Failed to read user template: "))
      << unreadable.error().message();
  EXPECT_EQ(provider_->calls.size(), 1u);
}

TEST_F(SessionNamingTest, CancelledNamingLeavesTheNameAlone) {
  Session s = session_with({user_text("hello")});
  base::CancellationToken cancelled;
  cancelled.cancel();
  auto refused = maybe_update_name(manager(), s.id, provider_, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find<base::Cancelled>(), nullptr) << refused.error().full_message();
  EXPECT_TRUE(provider_->calls.empty());

  provider_->cancel_during_call = true;
  auto late = maybe_update_name(manager(), s.id, provider_, base::CancellationToken{});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find<base::Cancelled>(), nullptr) << late.error().full_message();
  EXPECT_EQ(provider_->calls.size(), 1u);
  EXPECT_EQ(stored_name(s.id), "");
}

// --- Seams the naming relies on ---------------------------------------------------

class PromptTemplateTest : public fakes::SettingsRootTest {};

TEST_F(PromptTemplateTest, RendersBuiltInOrUserCopyTrimmed) {
  auto builtin = prompt_template::render_template("session_name.md", {});
  ASSERT_TRUE(builtin) << builtin.error().full_message();
  EXPECT_FALSE(builtin->empty());
  EXPECT_EQ(*builtin, base::trim_white_space(*builtin));

  const fs::path prompts = root() / "config" / "prompts";
  fs::create_directories(prompts);
  std::ofstream(prompts / "session_name.md") << "\n  Name it briefly.\n\n";
  EXPECT_EQ(prompt_template::render_template("session_name.md", {}).value(), "Name it briefly.");

  std::ofstream(prompts / "session_name.md", std::ios::trunc) << "bad \xff byte";
  auto invalid = prompt_template::render_template("session_name.md", {});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("invalid operation: Failed to read user template: "));
}

TEST_F(PromptTemplateTest, RefusesUnknownNames) {
  for (std::string_view name : {"nope.md", "Session_name.md", "session_name", "session_name.md "}) {
    auto r = prompt_template::render_template(name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), fmt::format("template not found: Template '{}' is not registered", name));
  }
}

TEST(ModelSetup, OneShotTurnsThinkingAndPromptCacheOff) {
  auto config = ModelConfig("m").with_thinking_effort(provider_types::ThinkingEffort::High).with_cache_ttl("1h");
  auto one_shot = providers::one_shot_model_config(config);
  EXPECT_EQ(one_shot.thinking_effort(), provider_types::ThinkingEffort::Off);
  EXPECT_TRUE(one_shot.prompt_cache_disabled());
  EXPECT_EQ(one_shot.model_name, "m");
  EXPECT_EQ(one_shot.cache_ttl(), "1h");
}

class ModelFromSettingsTest : public fakes::SettingsRootTest {
 protected:
  ModelFromSettingsTest()
      : SettingsRootTest({"NUVEX_THINKING_EFFORT", "NUVEX_TEMPERATURE", "NUVEX_TOOLSHIM", "NUVEX_TOOLSHIM_OLLAMA_MODEL",
                          "NUVEX_MAX_TOKENS", "NUVEX_CACHE_TTL", "OPENAI_STORE"}) {}
};

TEST_F(ModelFromSettingsTest, ReadsTheModelSettings) {
  ScopedEnv temperature("NUVEX_TEMPERATURE", "0.25");
  ScopedEnv toolshim("NUVEX_TOOLSHIM", "Yes");
  ScopedEnv max_tokens("NUVEX_MAX_TOKENS", "512");
  ScopedEnv ttl("NUVEX_CACHE_TTL", " 1H ");
  ScopedEnv thinking("NUVEX_THINKING_EFFORT", "low");
  ScopedEnv store("OPENAI_STORE", "false");

  auto config = providers::model_config_from_user_config("openai", "custom-model");
  ASSERT_TRUE(config) << config.error().full_message();
  EXPECT_EQ(config->model_name, "custom-model");
  EXPECT_EQ(config->temperature, 0.25f);
  EXPECT_TRUE(config->toolshim);
  EXPECT_EQ(config->max_tokens, 512);
  EXPECT_EQ(config->cache_ttl(), "1h");
  EXPECT_EQ(config->thinking_effort(), provider_types::ThinkingEffort::Low);
  EXPECT_EQ(config->request_param<bool>("store"), false);

  auto other = providers::model_config_from_user_config("anthropic", "custom-model");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->request_param<bool>("store"), std::nullopt);
}

TEST_F(ModelFromSettingsTest, AzureFoundryKeepsTheDeploymentName) {
  EXPECT_EQ(providers::model_config_from_user_config("azure_foundry", "o3-high").value().model_name, "o3-high");
  auto openai = providers::model_config_from_user_config("openai", "o3-high").value();
  EXPECT_EQ(openai.model_name, "o3");
  EXPECT_EQ(openai.thinking_effort(), provider_types::ThinkingEffort::High);
}

TEST_F(ModelFromSettingsTest, InvalidSettingsFailWithTheirMessage) {
  struct Case {
    const char* key;
    const char* value;
    std::string_view message;
  };
  const Case cases[] = {
      {"NUVEX_TEMPERATURE", "-0.5", "Value for 'NUVEX_TEMPERATURE' is out of valid range: -0.5"},
      {"NUVEX_TOOLSHIM", "maybe",
       "Invalid value for 'NUVEX_TOOLSHIM': 'maybe' - must be one of: 1, true, yes, on, 0, false, no, off"},
      {"NUVEX_TOOLSHIM_OLLAMA_MODEL", "  ",
       "Invalid value for 'NUVEX_TOOLSHIM_OLLAMA_MODEL': '  ' - cannot be empty if set"},
      {"NUVEX_MAX_TOKENS", "0", "NUVEX_MAX_TOKENS must be greater than 0"},
      {"NUVEX_CACHE_TTL", "10m", "NUVEX_CACHE_TTL must be '5m' or '1h', got '10m'"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.key, c.value);
    auto config = providers::model_config_from_user_config("openai", "gpt-4o");
    ASSERT_FALSE(config) << c.key;
    EXPECT_EQ(config.error().message(), c.message);
  }
}

TEST(SimpleSessionDescription, DescribesTheUserSectionInFourWords) {
  const std::string request =
      "---BEGIN HINTS (optional signals)---\nworking folder: acme-site\n---END HINTS---\n\n"
      "---BEGIN USER MESSAGES---\n\r\nPlease   review the payment retry logic\n---END USER MESSAGES---\n\n"
      "Generate a short title for the above messages.";
  struct Case {
    std::vector<Message> messages;
    std::string expected;
  };
  const Case cases[] = {
      {{assistant_text("skip"), hidden_user_text("hidden words here"), user_text(request)},
       "Please review the payment"},
      {{user_text("plain text without markers")}, "plain text without markers"},
      {{user_text(std::string(120, 'y'))}, std::string(97, 'y') + "..."},
      {{user_text("---BEGIN USER MESSAGES---\n\n---END USER MESSAGES---\n\nGenerate a short title for the above "
                  "messages.")},
       "Simple task"},
      {{assistant_text("only the assistant")}, "Simple task"},
      {{}, "Simple task"},
  };
  for (const auto& c : cases) {
    auto r = providers::generate_simple_session_description("claude-code", c.messages);
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(r->first), c.expected);
    EXPECT_EQ(r->first.role, Role::Assistant);
    EXPECT_EQ(r->second.model, "claude-code");
    EXPECT_EQ(r->second.usage, conversation::Usage{});
  }
}

}  // namespace
}  // namespace nuvex::session_naming
