// `nuvex term` as whole processes: init, log, run against a loopback model,
// and info, with the sessions read back from sessions.db.

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "core/session/session_manager.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using testing::EnvList;
using testing::NuvexRun;

class TermCommand : public ::testing::Test {
 protected:
  NuvexRun nuvex(std::vector<std::string> args, EnvList env = {}) {
    return testing::run_nuvex(root_.path(), std::move(args), env);
  }
  NuvexRun in_session(const std::string& id, std::vector<std::string> args, EnvList env = {}) {
    env.emplace_back("AGENT_SESSION_ID", id);
    return nuvex(std::move(args), std::move(env));
  }
  // The id the script of `init` exports.
  std::string init(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"term", "init", "bash"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = nuvex(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string prefix = "export AGENT_SESSION_ID=\"";
    EXPECT_TRUE(run.out.starts_with(prefix)) << run.out;
    if (!run.out.starts_with(prefix)) return {};
    return run.out.substr(prefix.size(), run.out.find('"', prefix.size()) - prefix.size());
  }
  session::SessionManager store() {
    auto manager = session::SessionManager::create(root_.path() / "data");
    EXPECT_TRUE(manager);
    return std::move(*manager);
  }
  std::vector<std::string> stored_texts(const std::string& id) {
    auto s = store().get_session(id, true, {});
    EXPECT_TRUE(s) << s.error().message();
    std::vector<std::string> out;
    if (s && s->conversation)
      for (const auto& m : s->conversation->messages())
        if (!m.metadata.turn_context) out.push_back(m.as_concat_text());
    return out;
  }

  fakes::TempDir root_{"nuvex-term"};
};

TEST_F(TermCommand, InitWithANameReusesItsSessionAndWithoutOneMakesANewOne) {
  const std::string work = init({"--name", "work"});
  ASSERT_FALSE(work.empty());
  EXPECT_EQ(init({"--name", "work"}), work);
  const std::string first = init();
  const std::string second = init();
  EXPECT_NE(first, second);
  EXPECT_NE(first, work);

  auto terminals = store().list_sessions_by_types(std::array{session::SessionType::Terminal}, {});
  ASSERT_TRUE(terminals);
  ASSERT_EQ(terminals->size(), 3u);
  for (const auto& s : *terminals) {
    if (s.id == work) {
      EXPECT_EQ(s.name, "work");
      EXPECT_TRUE(s.user_set_name);
    } else {
      EXPECT_EQ(s.name, "Nuvex Term Session");
      EXPECT_FALSE(s.user_set_name);
    }
  }
  // The script names the running program.
  auto fish = nuvex({"term", "init", "fish", "--name", "work", "--default"});
  EXPECT_EQ(fish.status, 0) << fish.err;
  EXPECT_NE(fish.out.find(std::string("function @n; ") + NUVEX_BINARY + " term run $argv; end"), std::string::npos)
      << fish.out;
  EXPECT_TRUE(fish.out.ends_with("end\n")) << fish.out;
}

TEST_F(TermCommand, WithoutTheVariableLogAndRunFailAndInfoPrintsNothing) {
  auto log = nuvex({"term", "log", "ls"});
  EXPECT_EQ(log.status, 1);
  EXPECT_EQ(log.err,
            "Error: AGENT_SESSION_ID not set. Initialize terminal integration with `nuvex term init <shell>` and "
            "reload your shell first.\n");
  auto run = nuvex({"term", "run", "hello"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: AGENT_SESSION_ID not set.\n\nInitialize terminal integration with `nuvex term init <shell>` in "
            "your shell profile, then restart or reload that shell.\n");
  auto info = nuvex({"term", "info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, "");
}

// The user text of the last user message of a chat request.
std::string last_prompt(const fakes::SeenRequest& request) {
  std::string text;
  for (const auto& message : request.json["messages"]) {
    if (message["role"] != "user") continue;
    text.clear();
    if (message["content"].is_string()) {
      text = message["content"];
    } else {
      for (const auto& part : message["content"]) text += part.value("text", "");
    }
  }
  return text;
}

TEST_F(TermCommand, LoggedCommandsReachTheNextRunOnceAndLeaveTheStore) {
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Looks fine"),
                                     fakes::OpenAiReply::error(400, "refused on purpose"),
                                     fakes::OpenAiReply::text("All good")});
  const EnvList env = {{"NUVEX_PROVIDER", "openai"},           {"NUVEX_MODEL", "gpt-4o"},
                       {"OPENAI_API_KEY", "test-key"},         {"OPENAI_HOST", model.origin()},
                       {"NUVEX_TELEMETRY_ENABLED", "false"},   {"NUVEX_DISABLE_SESSION_NAMING", "true"},
                       {"NUVEX_PROVIDER_SKIP_BACKOFF", "true"}};
  const std::string id = init();
  for (const char* command : {"ls -la", "git status", "make test"}) {
    auto logged = in_session(id, {"term", "log", command}, env);
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(logged.out, "");
  }
  EXPECT_EQ(stored_texts(id), (std::vector<std::string>{"ls -la", "git status", "make test"}));

  auto answered = in_session(id, {"term", "run", "what", "failed?"}, env);
  ASSERT_EQ(answered.status, 0) << answered.err;
  EXPECT_NE(answered.out.find("Looks fine"), std::string::npos) << answered.out;
  ASSERT_EQ(model.calls().size(), 1u);
  EXPECT_TRUE(last_prompt(model.calls()[0])
                  .starts_with("<shell_history>\nls -la\ngit status\nmake test\n</shell_history>\n\nwhat failed?"))
      << last_prompt(model.calls()[0]);
  const auto after_first = stored_texts(id);
  ASSERT_EQ(after_first.size(), 2u);
  EXPECT_TRUE(after_first[0].starts_with("<shell_history>\n")) << after_first[0];
  EXPECT_EQ(after_first[1], "Looks fine");

  // A run that fails leaves its prompt at the end; the next run takes it in.
  auto failed = in_session(id, {"term", "run", "second"}, env);
  EXPECT_NE(failed.status, 0);
  ASSERT_EQ(model.calls().size(), 2u);
  EXPECT_TRUE(last_prompt(model.calls()[1]).starts_with("second")) << "nothing logged since the answer";
  auto retried = in_session(id, {"term", "run", "third"}, env);
  ASSERT_EQ(retried.status, 0) << retried.err;
  ASSERT_EQ(model.calls().size(), 3u);
  EXPECT_TRUE(last_prompt(model.calls()[2]).starts_with("<shell_history>\nsecond\n</shell_history>\n\nthird"))
      << last_prompt(model.calls()[2]);
}

// A logged command carries its time in milliseconds, unlike other messages,
// and the store keeps it so; one logged after it never reads before it.
TEST_F(TermCommand, LogStoresTheCommandStampedInMilliseconds) {
  const std::string id = init();
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = now_ms();
  for (const char* command : {"ls", "pwd"}) ASSERT_EQ(in_session(id, {"term", "log", command}).status, 0);
  const std::int64_t after = now_ms();

  auto s = store().get_session(id, true, {});
  ASSERT_TRUE(s && s->conversation) << s.error().message();
  ASSERT_EQ(s->conversation->size(), 2u);
  std::int64_t previous = 0;
  for (const auto& m : s->conversation->messages()) {
    EXPECT_GE(m.created, before);
    EXPECT_LE(m.created, after);
    EXPECT_GE(m.created, previous);
    previous = m.created;
    EXPECT_TRUE(m.metadata.user_visible);
    EXPECT_FALSE(m.metadata.agent_visible);
  }
  // Read as the same instant wherever the store reads times.
  ASSERT_TRUE(s->last_message_at);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(s->last_message_at->time_since_epoch()).count(),
            previous / 1000);
}

TEST_F(TermCommand, InfoGaugesTheContextUseAndNamesTheModelShortly) {
  const std::string id = init();
  auto set_usage = [&](std::int32_t tokens) {
    conversation::Usage usage;
    usage.total_tokens = tokens;
    ASSERT_TRUE(store()
                    .update(id)
                    .provider_name("openrouter")
                    .model_config(provider_types::ModelConfig("vendor/family/nuvex-sonnet-4"))
                    .usage(usage)
                    .apply({}));
  };
  const EnvList limit = {{"NUVEX_CONTEXT_LIMIT", "1000"}};
  for (const auto& [tokens, gauge] : {std::pair{0, "○○○○○"}, std::pair{390, "●○○○○"}, std::pair{400, "●●○○○"},
                                      std::pair{599, "●●●○○"}, std::pair{1000, "●●●●●"}, std::pair{4000, "●●●●●"}}) {
    set_usage(tokens);
    auto info = in_session(id, {"term", "info"}, limit);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, std::string(gauge) + " sonnet-4\n") << tokens << " tokens";
  }
  // Without a session or a model of its own: the configured model, else "?".
  auto unknown = in_session("20000101_1", {"term", "info"}, {{"NUVEX_MODEL", "openai/gpt-4o"}});
  EXPECT_EQ(unknown.out, "○○○○○ gpt-4o\n") << unknown.err;
  auto nothing = in_session("20000101_1", {"term", "info"});
  EXPECT_EQ(nothing.out, "○○○○○ ?\n") << nothing.err;
}

}  // namespace
}  // namespace nuvex::cli
