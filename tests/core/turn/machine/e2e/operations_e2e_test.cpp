// The built `nuvex run` on the state machine against the scripted model:
// the operations a user reaches from the command line (slash commands, the
// bang shell, compaction, recipes and their retries, goals), each checked by
// the requests the model received and the session left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/regex.hpp"
#include "cli/session/e2e/session_pty.hpp"
#include "context_management/summarize.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/context_management/compaction_notices.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/goal_texts.hpp"
#include "core/turn/retry.hpp"
#include "core/turn/subagent_handler.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/conversation/tool_envelope.hpp"

namespace nuvex::turn::machine {
namespace {

namespace fs = std::filesystem;
using cli::testing::EnvList;
using conversation::Message;
using fakes::OpenAiReply;

// A text reply under the response id `id` whose usage reports `total`
// tokens. The scripted server's own replies all share one id, and the
// stored messages take the response's id.
OpenAiReply text_reply(std::string_view id, std::string_view text, int total = 5) {
  auto event = [&](base::Json body) { return "data: " + body.dump() + "\n\n"; };
  return {200,
          event({{"id", id},
                 {"model", "gpt-4o"},
                 {"choices", base::Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}) +
              event({{"id", id},
                     {"model", "gpt-4o"},
                     {"choices", base::Json::array()},
                     {"usage", {{"prompt_tokens", total - 2}, {"completion_tokens", 2}, {"total_tokens", total}}}}) +
              "data: [DONE]\n\n",
          false};
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  // The bodies of the model calls, in order.
  std::vector<base::Json> requests;
  // The messages of every stored session, as stored.
  std::vector<Message> stored;
  // `--output-format json`'s messages.
  base::Json printed = base::Json::array();

  std::string last_printed_text() const {
    if (printed.empty()) return {};
    std::string text;
    for (const auto& block : printed.back().value("content", base::Json::array()))
      if (block.value("type", "") == "text") text += block.value("text", "");
    return text;
  }
  // The texts of request `index`'s messages, one after another.
  std::string request_text(std::size_t index) const {
    std::string text;
    if (index >= requests.size()) return text;
    for (const auto& message : requests[index].value("messages", base::Json::array())) {
      const auto& content = message.value("content", base::Json());
      if (content.is_string()) text += content.get<std::string>() + "\n";
      if (content.is_array())
        for (const auto& part : content) text += part.value("text", "") + "\n";
    }
    return text;
  }
  bool requested(std::string_view phrase, std::size_t index) const {
    return request_text(index).find(phrase) != std::string::npos;
  }
  // Whether request `index` offers the tool `name`.
  bool offers(std::string_view name, std::size_t index) const {
    if (index >= requests.size()) return false;
    for (const auto& tool : requests[index].value("tools", base::Json::array()))
      if (tool.contains("function") && tool["function"].value("name", "") == name) return true;
    return false;
  }
  // The text of the first message after the system prompt of request `index`.
  std::string first_conversation_text(std::size_t index) const {
    if (index >= requests.size()) return {};
    for (const auto& message : requests[index].value("messages", base::Json::array())) {
      if (message.value("role", "") == "system") continue;
      const auto& content = message.value("content", base::Json());
      if (content.is_string()) return content.get<std::string>();
      std::string text;
      if (content.is_array())
        for (const auto& part : content) text += part.value("text", "");
      return text;
    }
    return {};
  }
  // The text of the last user message of request `index`.
  std::string last_user_text(std::size_t index) const {
    std::string text;
    if (index >= requests.size()) return text;
    for (const auto& message : requests[index].value("messages", base::Json::array()))
      if (message.value("role", "") == "user" && message["content"].is_string())
        text = message["content"].get<std::string>();
    return text;
  }
  const Message* first_with_text(std::string_view text) const {
    for (const auto& m : stored)
      if (m.as_concat_text() == text) return &m;
    return nullptr;
  }
};

class OperationsE2e : public ::testing::Test {
 protected:
  std::unique_ptr<fakes::TempDir> root_ = std::make_unique<fakes::TempDir>("nuvex-sm-ops");
  // Off for the cases the classic engine answers too.
  bool machine_ = true;
  // Runs on the model's thread before each of its answers, with the call's
  // 1-based number.
  std::function<void(int)> on_call_;
  const fs::path& root_path() const { return root_->path(); }
  // A settings root of its own for the next case of a table.
  void fresh_root() { root_ = std::make_unique<fakes::TempDir>("nuvex-sm-ops-case"); }
  // `body` once on each engine, each time in a settings root of its own.
  template <class Body>
  void on_each_engine(Body body) {
    for (const bool machine : {true, false}) {
      SCOPED_TRACE(machine ? "state machine" : "classic");
      machine_ = machine;
      fresh_root();
      body();
    }
  }

  Outcome run(std::vector<OpenAiReply> script, std::vector<std::string> args, const EnvList& extra = {},
              std::string_view format = "json") {
    fakes::ScriptedOpenAiServer model(std::move(script));
    if (on_call_) model.on_call(on_call_);
    EnvList env = cli::testing::model_env(model.origin());
    env.emplace_back("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
    env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
    if (machine_) env.emplace_back("NUVEX_STATE_MACHINE", "1");
    env.emplace_back("NUVEX_MODE", "auto");
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> all = {"run", "--no-profile", "--output-format", std::string(format)};
    all.insert(all.end(), args.begin(), args.end());
    auto result = cli::testing::run_nuvex(root_path(), all, env);
    Outcome outcome;
    outcome.status = result.status;
    outcome.out = result.out;
    outcome.err = result.err;
    for (const auto& call : model.calls()) outcome.requests.push_back(base::Json::parse(call.body, nullptr, false));
    for (const auto& session : cli::testing::stored_sessions(root_path())) {
      auto manager = session::SessionManager::create(root_path() / "data");
      if (!manager) break;
      auto full = manager->get_session(session.id, true, {});
      if (!full || !full->conversation) continue;
      for (const auto& message : full->conversation->messages()) outcome.stored.push_back(message);
    }
    if (format == "json") {
      auto parsed = base::Json::parse(result.out, nullptr, false);
      if (parsed.is_object() && parsed.contains("messages")) outcome.printed = parsed["messages"];
    }
    return outcome;
  }

  fs::path write(const std::string& name, std::string_view text) {
    const fs::path file = root_path() / name;
    fakes::write_file(file, text);
    return file;
  }
};

std::string dump(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += conversation::to_json(m).dump() + "\n";
  return out;
}

// ---- /status ----

TEST_F(OperationsE2e, StatusAnswersWithoutTheModelAndStoresBothForTheUserOnly) {
  const auto outcome = run({OpenAiReply::text("unused")}, {"-t", "/status"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.requests.empty());
  EXPECT_EQ(outcome.last_printed_text(),
            "**Session status**\n\n- Model: gpt-4o\n- Provider: openai\n- Mode: auto\n- Tokens (lifetime): 0\n- "
            "Context: 0 / 128000 tokens (0%)");
  ASSERT_EQ(outcome.stored.size(), 2u) << dump(outcome.stored);
  EXPECT_EQ(outcome.stored[0].as_concat_text(), "/status");
  EXPECT_EQ(outcome.stored[1].as_concat_text(), outcome.last_printed_text());
  for (const auto& message : outcome.stored) {
    EXPECT_TRUE(message.metadata.user_visible);
    EXPECT_FALSE(message.metadata.agent_visible);
  }
}

struct ToTheModel {
  std::string name;
  std::string text;
  EnvList env;
};

TEST_F(OperationsE2e, WhatIsNoCommandGoesToTheModel) {
  const std::vector<ToTheModel> cases = {
      {"command names are exact", "/Status", {}},
      {"slash commands switched off", "/status", {{"NUVEX_SLASH_COMMANDS_ENABLED", "false"}}},
      {"a lone bang", "!", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    const auto outcome = run({OpenAiReply::text("Answered")}, {"-t", c.text, "--with-builtin", "developer"}, c.env);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(outcome.requests.size(), 1u);
    // Sent as typed, the turn's context after it.
    EXPECT_TRUE(outcome.last_user_text(0).starts_with(c.text + "\n<turn-context>")) << outcome.last_user_text(0);
    EXPECT_EQ(outcome.last_printed_text(), "Answered");
  }
}

// ---- the bang shell ----

TEST_F(OperationsE2e, ABangRunsTheShellWithoutTheModel) {
  const auto outcome = run({OpenAiReply::text("unused")}, {"-t", "!echo bang", "--with-builtin", "developer"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.requests.empty());
  static const base::Regex v7 =
      *base::Regex::compile("^bang_shell_[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::optional<std::string> request_id;
  std::string response_text;
  for (const auto& message : outcome.stored)
    for (const auto& block : message.content) {
      if (const auto* request = block.as<conversation::ToolRequest>()) request_id = request->id;
      if (const auto* response = block.as<conversation::ToolResponse>()) {
        response_text += conversation::write_tool_envelope(response->tool_result).dump();
        EXPECT_EQ(response->id, request_id.value_or(""));
      }
    }
  ASSERT_TRUE(request_id) << dump(outcome.stored);
  EXPECT_TRUE(v7.find(*request_id)) << *request_id;
  EXPECT_NE(response_text.find("bang"), std::string::npos) << response_text;
}

// ---- /doctor ----

// The Developer extension's absence is answered without the model, in the
// same words by both engines.
TEST_F(OperationsE2e, DoctorWithoutTheDeveloperExtensionAnswersAloneInBothEngines) {
  std::vector<std::string> answers;
  on_each_engine([&] {
    const auto outcome = run({OpenAiReply::text("unused")}, {"-t", "/doctor"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(outcome.requests.empty());
    EXPECT_TRUE(outcome.last_printed_text().starts_with(
        "**Nuvex Doctor**\n\n`/doctor` requires the Developer extension, but it is disabled for this session."))
        << outcome.out;
    answers.push_back(outcome.last_printed_text());
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], answers[1]);
}

// With it, the provider is checked (one request of its own), then the
// report stands in for the command: the model gets the report, never
// "/doctor", and answers it.
TEST_F(OperationsE2e, DoctorHandsItsReportToTheModelInPlaceOfTheCommand) {
  const auto outcome = run({OpenAiReply::text("provider works"), text_reply("r2", "Everything looks fine")},
                           {"-t", "/doctor", "--with-builtin", "developer"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(outcome.requests.size(), 2u) << dump(outcome.stored);
  const std::string report = outcome.last_user_text(1);
  EXPECT_TRUE(report.starts_with("I ran /doctor because something seems off. Here's my system info:")) << report;
  EXPECT_NE(report.find("Loaded extensions: developer"), std::string::npos) << report;
  EXPECT_FALSE(outcome.requested("/doctor\n<turn-context>", 1)) << outcome.requests[1].dump();
  EXPECT_EQ(outcome.last_printed_text(), "Everything looks fine");

  const Message* command = outcome.first_with_text("/doctor");
  ASSERT_NE(command, nullptr) << dump(outcome.stored);
  EXPECT_TRUE(command->metadata.user_visible);
  EXPECT_FALSE(command->metadata.agent_visible);
  std::size_t reports = 0;
  for (const auto& m : outcome.stored)
    if (m.as_concat_text().starts_with("I ran /doctor")) {
      ++reports;
      EXPECT_FALSE(m.metadata.user_visible);
      EXPECT_TRUE(m.metadata.agent_visible);
    }
  EXPECT_EQ(reports, 1u) << dump(outcome.stored);
}

// ---- prompts of an extension ----

class EverythingE2e : public OperationsE2e {
 protected:
  void SetUp() override {
    if (!fs::exists(fakes::kEverythingServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  }
  static std::vector<std::string> with_everything(std::string text) {
    return {"-t", std::move(text), "--with-extension",
            "everything:node " + fakes::kEverythingServer.native() + " stdio"};
  }
};

TEST_F(EverythingE2e, PromptsAreListedWithoutTheModelAndAlikeInBothEngines) {
  std::vector<std::string> listings;
  on_each_engine([&] {
    const auto outcome = run({OpenAiReply::text("unused")}, with_everything("/prompts"));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(outcome.requests.empty());
    const std::string listing = outcome.last_printed_text();
    EXPECT_TRUE(listing.starts_with("Available prompts:\n\n**everything**:\n")) << outcome.out;
    for (const char* name : {"  - simple-prompt\n", "  - args-prompt\n"})
      EXPECT_NE(listing.find(name), std::string::npos) << name << listing;
    listings.push_back(listing);
  });
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0], listings[1]);
}

TEST_F(EverythingE2e, AFetchedPromptGoesToTheModelInTheSameTurn) {
  const auto outcome = run({text_reply("r1", "Sunny")}, with_everything("/prompt args-prompt city=Paris state=TX"));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(outcome.requests.size(), 1u) << dump(outcome.stored);
  EXPECT_TRUE(outcome.requested("What's weather in Paris, TX?", 0)) << outcome.requests[0].dump();
  EXPECT_FALSE(outcome.requested("/prompt args-prompt", 0)) << outcome.requests[0].dump();
  EXPECT_EQ(outcome.last_printed_text(), "Sunny");

  const auto missing = run({OpenAiReply::text("unused")}, with_everything("/prompt nosuch"));
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_TRUE(missing.requests.empty());
  EXPECT_EQ(missing.last_printed_text(), "Prompt 'nosuch' not found") << missing.out;
}

// ---- /clear and /compact ----

TEST_F(OperationsE2e, ClearLeavesTheCommandAndItsAnswerHiddenFromTheModel) {
  ASSERT_EQ(run({text_reply("r1", "First answer")}, {"-t", "hello", "--name", "c"}).status, 0);
  const auto outcome = run({OpenAiReply::text("unused")}, {"--resume", "--name", "c", "-t", "/clear"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(outcome.requests.empty());
  ASSERT_EQ(outcome.stored.size(), 2u) << dump(outcome.stored);
  EXPECT_EQ(outcome.stored[0].as_concat_text(), "/clear");
  EXPECT_EQ(outcome.stored[1].as_concat_text(), context_management::kConversationClearedText);
  for (const auto& message : outcome.stored) EXPECT_FALSE(message.metadata.agent_visible);
  EXPECT_EQ(outcome.last_printed_text(), context_management::kConversationClearedText) << outcome.out;
}

TEST_F(OperationsE2e, CompactSendsOneSummaryRequest) {
  ASSERT_EQ(run({text_reply("r1", "First answer")}, {"-t", "hello", "--name", "c"}).status, 0);
  const auto outcome = run({text_reply("r2", "A short summary")}, {"--resume", "--name", "c", "-t", "/compact"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(outcome.requests.size(), 1u);
  EXPECT_TRUE(outcome.requested(context_management::summarize::kSummaryRequest, 0)) << outcome.requests[0].dump();
  EXPECT_EQ(outcome.last_printed_text(), context_management::kCompactionCompleteText) << outcome.out;
  // What the model sees from now on: the summary alone.
  std::vector<std::string> seen;
  for (const auto& m : outcome.stored)
    if (m.metadata.agent_visible) seen.push_back(m.as_concat_text());
  ASSERT_EQ(seen.size(), 1u) << dump(outcome.stored);
  EXPECT_TRUE(seen[0].starts_with("A short summary")) << seen[0];
  // and it is what the next request opens with.
  const auto next = run({text_reply("r3", "Go on")}, {"--resume", "--name", "c", "-t", "and now"});
  ASSERT_EQ(next.requests.size(), 1u) << next.err;
  EXPECT_TRUE(next.first_conversation_text(0).starts_with("A short summary")) << next.requests[0].dump();
  EXPECT_FALSE(next.requested("First answer", 0)) << next.requests[0].dump();
}

// ---- automatic compaction and the budget note ----

struct Budget {
  std::string name;
  int recorded_total;
  // NUVEX_CONTEXT_LIMIT; the threshold stays at its 0.8.
  int limit;
  bool compacts;
  std::optional<std::string> note;
};

TEST_F(OperationsE2e, TheRecordedTotalDecidesCompactionAndTheBudgetNote) {
  const std::vector<Budget> cases = {
      {"below half the budget", 30000, 100000, false, std::nullopt},
      {"from half the budget on", 60000, 100000, false, "<compaction>~20k tokens remaining</compaction>"},
      {"above the threshold", 90000, 100000, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    ASSERT_EQ(run({text_reply("r1", "First answer", c.recorded_total)}, {"-t", "hello", "--name", "b"}).status, 0);
    const EnvList env = {{"NUVEX_CONTEXT_LIMIT", std::to_string(c.limit)}};
    const auto outcome = run({text_reply("r2", c.compacts ? "The summary" : "Answer"), text_reply("r3", "Answer")},
                             {"--resume", "--name", "b", "-t", "next"}, env, "stream-json");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(outcome.requests.size(), c.compacts ? 2u : 1u);
    const std::size_t answer = outcome.requests.size() - 1;
    EXPECT_EQ(outcome.requested(context_management::summarize::kSummaryRequest, 0), c.compacts);
    EXPECT_EQ(outcome.requested("tokens remaining</compaction>", answer), c.note.has_value())
        << outcome.requests[answer].dump();
    if (c.note) {
      EXPECT_TRUE(outcome.requested(*c.note, answer)) << outcome.requests[answer].dump();
    }
    if (!c.compacts) continue;
    // The notices, in order, before the answer.
    const std::vector<std::string> expected = {context_management::auto_compact_threshold_notice(0.8),
                                               std::string(context_management::kCompactingNotice),
                                               std::string(context_management::kCompactionCompleteText), "Answer"};
    std::size_t at = 0;
    for (const auto& text : expected) {
      const auto found = outcome.out.find(base::Json(text).dump(), at);
      ASSERT_NE(found, std::string::npos) << text << "\n" << outcome.out;
      at = found;
    }
  }
}

// Both engines: the summary is what the model reads first after a
// compaction, the question after it.
TEST_F(OperationsE2e, AfterACompactionTheModelReadsTheSummaryThenTheQuestion) {
  on_each_engine([&] {
    ASSERT_EQ(run({text_reply("r1", "First answer", 90000)}, {"-t", "hello", "--name", "s"}).status, 0);
    const auto outcome = run({text_reply("r2", "The summary of it all"), text_reply("r3", "Answer")},
                             {"--resume", "--name", "s", "-t", "next question"}, {{"NUVEX_CONTEXT_LIMIT", "100000"}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(outcome.requests.size(), 2u) << dump(outcome.stored);
    EXPECT_TRUE(outcome.requested(context_management::summarize::kSummaryRequest, 0));
    const std::string first = outcome.first_conversation_text(1);
    EXPECT_TRUE(first.starts_with("The summary of it all")) << outcome.requests[1].dump();
    EXPECT_NE(first.find("next question"), std::string::npos) << outcome.requests[1].dump();
    EXPECT_FALSE(outcome.requested("First answer", 1)) << outcome.requests[1].dump();
    EXPECT_EQ(outcome.last_printed_text(), "Answer");
  });
}

// A real model takes seconds to summarize, and message times count whole
// seconds: the copy of the question, made before the summarising call, must
// still be stored after the summary, so that this turn's answer request and
// every later turn's read the summary first, on both engines.
TEST_F(OperationsE2e, ASummaryThatTakesOverASecondStillComesBeforeTheQuestion) {
  on_each_engine([&] {
    on_call_ = nullptr;
    ASSERT_EQ(run({text_reply("r1", "First answer", 90000)}, {"-t", "hello", "--name", "s"}).status, 0);
    on_call_ = [](int call) {
      if (call == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    };
    const auto compacted =
        run({text_reply("r2", "The summary of it all"), text_reply("r3", "Answer after compaction")},
            {"--resume", "--name", "s", "-t", "next question"}, {{"NUVEX_CONTEXT_LIMIT", "100000"}});
    on_call_ = nullptr;
    ASSERT_EQ(compacted.status, 0) << compacted.err;
    ASSERT_EQ(compacted.requests.size(), 2u) << dump(compacted.stored);
    ASSERT_TRUE(compacted.requested(context_management::summarize::kSummaryRequest, 0));
    EXPECT_TRUE(compacted.first_conversation_text(1).starts_with("The summary of it all"))
        << compacted.requests[1].dump();

    const auto later = run({text_reply("r4", "Later answer")}, {"--resume", "--name", "s", "-t", "third question"});
    ASSERT_EQ(later.status, 0) << later.err;
    ASSERT_EQ(later.requests.size(), 1u) << dump(later.stored);
    EXPECT_TRUE(later.first_conversation_text(0).starts_with("The summary of it all")) << later.requests[0].dump();
    const std::string text = later.request_text(0);
    const auto summary = text.find("The summary of it all");
    const auto question = text.find("next question");
    const auto answer = text.find("Answer after compaction");
    const auto third = text.find("third question");
    ASSERT_NE(question, std::string::npos) << text;
    EXPECT_LT(summary, question) << text;
    EXPECT_LT(question, answer) << text;
    EXPECT_LT(answer, third) << text;
    EXPECT_FALSE(later.requested("First answer", 0)) << text;
  });
}

// ---- a recipe bound to a slash command ----

class RecipeE2e : public OperationsE2e {
 protected:
  void SetUp() override {
    const fs::path recipe = write("report.yaml",
                                  "version: 1.0.0\n"
                                  "title: Report\n"
                                  "description: A report\n"
                                  "prompt: Write the report.\n"
                                  "response:\n"
                                  "  json_schema:\n"
                                  "    type: object\n"
                                  "    properties:\n"
                                  "      summary: {type: string}\n"
                                  "    required: [summary]\n");
    write("config/config.yaml", "slash_commands:\n  - command: report\n    recipe_path: " + recipe.native() + "\n");
  }
};

TEST_F(RecipeE2e, TheFinalOutputIsOfferedDemandedAndBecomesTheAnswer) {
  const auto outcome =
      run({OpenAiReply::text("I am done"),
           OpenAiReply::tool_call("call_1", std::string(agents::FINAL_OUTPUT_TOOL_NAME), R"({"summary":"all good"})"),
           OpenAiReply::text("unused")},
          {"-t", "/report"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(outcome.requests.size(), 2u) << dump(outcome.stored);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(outcome.offers(agents::FINAL_OUTPUT_TOOL_NAME, i)) << i;
  EXPECT_TRUE(outcome.requested("Write the report.", 0));
  // The stop without it is sent back with the reminder.
  EXPECT_TRUE(outcome.requested(agents::FINAL_OUTPUT_REMINDER, 1)) << outcome.requests[1].dump();
  const auto answer = base::Json::parse(outcome.last_printed_text(), nullptr, false);
  EXPECT_EQ(answer, base::Json::parse(R"({"summary":"all good"})")) << outcome.out;
}

// ---- a recipe's retry ----

std::string retry_recipe(std::string_view check) {
  return "version: 1.0.0\n"
         "title: Flag\n"
         "description: Makes a flag\n"
         "prompt: Make the flag.\n"
         "retry:\n"
         "  max_retries: 2\n"
         "  checks:\n"
         "    - type: shell\n"
         "      command: " +
         std::string(check) + "\n";
}

TEST_F(OperationsE2e, FailingChecksRerunTheTurnUntilTheRetriesAreUsedUp) {
  const fs::path recipe = write("flag.yaml", retry_recipe("test -f done.flag"));
  const auto outcome = run({OpenAiReply::text("tried")}, {"--recipe", recipe.native()});
  ASSERT_EQ(outcome.requests.size(), 3u) << outcome.err;
  // The kickoff was reset twice; its note counts the attempts.
  const Message* kickoff = nullptr;
  for (const auto& m : outcome.stored)
    if (m.role == conversation::Role::User && m.metadata.operation_note("retry", "attempts")) kickoff = &m;
  ASSERT_NE(kickoff, nullptr) << dump(outcome.stored);
  EXPECT_EQ(*kickoff->metadata.operation_note("retry", "attempts"), 2);
  EXPECT_NE((outcome.out + outcome.err).find(turn::retry::max_retries_exceeded_text(2)), std::string::npos)
      << outcome.out << outcome.err;
}

// A recipe whose task could not be checked done ends the run in error on
// both engines: exit status 1, the reason on standard error and an error
// document, never a completed run.
TEST_F(OperationsE2e, ARecipeWhoseChecksDoNotPassFailsTheRunOnEachEngine) {
  struct Case {
    std::string name;
    std::string retry;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"the retries are used up", "  max_retries: 1\n  checks:\n    - type: shell\n      command: test -f done.flag\n",
       turn::retry::max_retries_exceeded_text(1)},
      {"a check that cannot finish",
       "  max_retries: 1\n  timeout_seconds: 1\n  checks:\n    - type: shell\n      command: sleep 30\n",
       turn::retry::retry_error_text("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_each_engine([&] {
      const fs::path recipe = write("flag.yaml",
                                    "version: 1.0.0\ntitle: Flag\ndescription: Makes a flag\nprompt: Make the flag.\n"
                                    "retry:\n" +
                                        c.retry);
      const auto outcome = run({OpenAiReply::text("tried")}, {"--recipe", recipe.native()});
      EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
      EXPECT_NE(outcome.err.find("Error: " + c.error_start), std::string::npos) << outcome.err;
      const auto document = base::Json::parse(outcome.out, nullptr, false);
      ASSERT_TRUE(document.is_object()) << outcome.out;
      EXPECT_EQ(document["metadata"].value("status", ""), "error") << outcome.out;
    });
  }
}

// Outside auto mode the check needs the approval a shell call would get;
// with no terminal to ask on, the headless run refuses to go on, and the
// check never runs.
TEST_F(OperationsE2e, InApproveModeTheHeadlessRunStopsBeforeTheCheck) {
  const fs::path ran = root_path() / "ran.flag";
  const fs::path recipe = write("flag.yaml", retry_recipe("touch " + ran.native() + " && test -f done.flag"));
  const auto outcome = run({OpenAiReply::text("tried")}, {"--recipe", recipe.native()}, {{"NUVEX_MODE", "approve"}});
  EXPECT_NE(outcome.status, 0);
  EXPECT_EQ(outcome.requests.size(), 1u) << outcome.err;
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_NE(outcome.err.find("Tool approval required in non-interactive mode with NUVEX_MODE=approve."), std::string::npos)
      << outcome.err;
}

// ---- goals ----

TEST_F(OperationsE2e, AGoalStartsTheModelAndRemindsOncePerTurn) {
  const auto outcome = run({OpenAiReply::text("Working"), OpenAiReply::text("Shipped")}, {"-t", "/goal ship it"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_NE(outcome.first_with_text(turn::goal::set_text(turn::goal::GoalKind::Goal, "ship it")), nullptr)
      << dump(outcome.stored);
  ASSERT_EQ(outcome.requests.size(), 2u) << dump(outcome.stored);
  EXPECT_TRUE(outcome.requested(turn::goal::kickoff_text("ship it"), 0));
  EXPECT_FALSE(outcome.requested(turn::goal::goal_reminder("ship it"), 0));
  // Once: the answer after the reminder ends the turn.
  const std::string second = outcome.request_text(1);
  const std::string reminder = turn::goal::goal_reminder("ship it");
  const auto first_at = second.find(reminder);
  ASSERT_NE(first_at, std::string::npos);
  EXPECT_EQ(second.find(reminder, first_at + 1), std::string::npos);
  EXPECT_EQ(outcome.last_printed_text(), "Shipped");
}

TEST_F(OperationsE2e, AGrindRemindsAtEveryStopUntilTheTurnLimit) {
  const auto outcome = run({OpenAiReply::text("Polishing")}, {"-t", "/grind polish"}, {{"NUVEX_MAX_TURNS", "3"}});
  ASSERT_GE(outcome.requests.size(), 2u) << outcome.err << dump(outcome.stored);
  const std::string reminder = turn::goal::grind_reminder("polish");
  EXPECT_FALSE(outcome.requested(reminder, 0));
  for (std::size_t i = 1; i < outcome.requests.size(); ++i) EXPECT_TRUE(outcome.requested(reminder, i)) << i;
  EXPECT_EQ(outcome.last_printed_text(), turn::MAX_TURNS_NOTICE);
}

// The goal's answer to the command is a stored assistant message, but no
// model call: the turn limit counts only the model's replies, as the classic
// loop counts its model calls.
TEST_F(OperationsE2e, AGrindGetsAsManyModelCallsAsTheTurnLimit) {
  const auto outcome = run({OpenAiReply::text("Polishing")}, {"-t", "/grind polish"}, {{"NUVEX_MAX_TURNS", "3"}});
  EXPECT_EQ(outcome.requests.size(), 3u) << dump(outcome.stored);
}

// ---- answer ids ----

// The scripted server names every tool-call completion "c0" and every text
// one "c1", as nothing obliges a server to vary them. Each stored answer
// still gets an id of its own, so the summary of one old tool pair hides that
// pair alone: ten summaries hide ten pairs, the two newest stay.
TEST_F(OperationsE2e, AServerThatRepeatsItsCompletionIdStillGetsEachToolPairSummarisedAlone) {
  on_each_engine([&] {
    std::vector<OpenAiReply> calls;
    for (int i = 0; i < 12; ++i)
      calls.push_back(
          OpenAiReply::tool_call("call_" + std::to_string(i), "developer__shell", R"({"command":"echo hi"})"));
    calls.push_back(OpenAiReply::text("done"));
    const auto first = run(std::move(calls), {"--name", "pairs", "-t", "work", "--with-builtin", "developer"});
    ASSERT_EQ(first.status, 0) << first.err;

    const auto second = run({OpenAiReply::text("brief")}, {"--resume", "--name", "pairs", "-t", "again"},
                            {{"NUVEX_TOOL_PAIR_SUMMARIZATION", "true"}, {"NUVEX_TOOL_CALL_CUTOFF", "0"}});
    ASSERT_EQ(second.status, 0) << second.err;
    std::set<std::string> ids;
    std::size_t hidden = 0;
    std::size_t summaries = 0;
    std::set<std::string> visible_calls;
    for (const auto& m : second.stored) {
      ASSERT_TRUE(m.id);
      ids.insert(*m.id);
      const auto requests = m.get_tool_request_ids();
      const bool paired = !requests.empty() || !m.get_tool_response_ids().empty();
      if (paired && !m.metadata.agent_visible) ++hidden;
      if (paired && m.metadata.agent_visible) visible_calls.insert(requests.begin(), requests.end());
      if (m.role == conversation::Role::User && !m.metadata.user_visible && m.as_concat_text() == "brief") ++summaries;
    }
    EXPECT_EQ(ids.size(), second.stored.size()) << "stored messages that share an id";
    EXPECT_EQ(summaries, 10u) << dump(second.stored);
    EXPECT_EQ(hidden, 20u);
    EXPECT_EQ(visible_calls, (std::set<std::string>{"call_10", "call_11"}));
  });
}

}  // namespace
}  // namespace nuvex::turn::machine
