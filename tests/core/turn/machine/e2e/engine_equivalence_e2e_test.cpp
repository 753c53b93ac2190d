// The built `nuvex run --output-format json` against the scripted model,
// each scenario twice in roots of their own: with the classic loop, then
// with NUVEX_STATE_MACHINE=1. Both engines must end the same way, send the
// model the same requests, leave the same conversation for the model and
// book the same number of usage rows, apart from the differences a test
// names, which it asserts.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "cli/session/e2e/session_pty.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::turn::machine {
namespace {

namespace fs = std::filesystem;
using cli::testing::EnvList;
using fakes::OpenAiReply;

struct Scenario {
  std::string name;
  std::vector<OpenAiReply> script;
  std::vector<std::string> args;
  EnvList env = {};
  // Writes what the run needs into its root before it starts.
  std::function<void(const fs::path& root)> prepare = nullptr;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<base::Json> requests;
  // The stored messages the model sees, reduced to role and content.
  std::vector<base::Json> messages;
  // The stored messages as they are.
  std::vector<conversation::Message> stored;
  int ledger_rows = -1;
};

int ledger_rows(const fs::path& root) {
  sqlite3* db = nullptr;
  const fs::path path = root / "data" / "sessions" / "sessions.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  int rows = -1;
  sqlite3_exec(
      db, "SELECT COUNT(*) FROM usage_ledger",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

std::string replace_all(std::string text, const base::Regex& pattern, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  while (auto match = pattern.find(text, at)) {
    out.append(text, at, match->begin() - at);
    out += with;
    at = match->end() > match->begin() ? match->end() : match->end() + 1;
    if (match->end() == match->begin() && match->begin() < text.size()) out += text[match->begin()];
  }
  if (at < text.size()) out.append(text, at);
  return out;
}

// What may differ between two runs of the same request: the roots, the
// clock, and the ids the program makes up.
std::string without_run_details(std::string text, const fs::path& root) {
  for (std::size_t at = text.find(root.native()); at != std::string::npos; at = text.find(root.native(), at))
    text.replace(at, root.native().size(), "<root>");
  static const base::Regex clock = *base::Regex::compile(
      R"(\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?( ?[A-Z]{3,4}|Z|[+-]\d{2}:?\d{2})?)?)");
  static const base::Regex ids = *base::Regex::compile(
      R"(msg_[0-9a-f-]{36}|\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b|\b\d{8}_\d+\b)");
  return replace_all(replace_all(std::move(text), clock, "<time>"), ids, "<id>");
}

// Role and content only; a tool request's `_meta` is the engine's own note.
base::Json agent_view(const conversation::Message& message) {
  base::Json content = base::Json::array();
  for (const auto& block : message.agent_visible_content().content) {
    base::Json item = conversation::to_json(block);
    item.erase("_meta");
    item.erase("metadata");
    content.push_back(std::move(item));
  }
  return {{"role", conversation::to_json(message)["role"]}, {"content", std::move(content)}};
}

// The machine's skills part of the system prompt, with the separator or
// heading it came with; the built-in skills make it always present.
std::string without_skills_part(std::string prompt) {
  constexpr std::string_view kAdditionalHeading = "\n\n# Additional Instructions:\n\n";
  constexpr std::string_view kSkillsPart = "# Skills\n\nYou have these skills at your disposal.";
  const auto start = prompt.find(kSkillsPart);
  if (start == std::string::npos) return prompt;
  auto end = prompt.find("\n\n# ", start);
  const bool after_heading = start >= kAdditionalHeading.size() &&
                             prompt.compare(start - kAdditionalHeading.size(), kAdditionalHeading.size(),
                                            kAdditionalHeading) == 0;
  if (end == std::string::npos) {
    const auto from = after_heading ? start - kAdditionalHeading.size() : start - 2;
    return prompt.substr(0, from);
  }
  if (after_heading) return prompt.substr(0, start) + prompt.substr(end + 2);
  return prompt.substr(0, start - 2) + prompt.substr(end);
}

// The machine's skill operation always offers `load_skill` and lists the
// skills (the built-in ones at least); the classic loop gets both from the
// skills extension, which no scenario loads.
void without_load_skill(base::Json& request) {
  if (!request.is_object()) return;
  if (auto messages = request.find("messages"); messages != request.end() && messages->is_array() &&
                                                !messages->empty() && (*messages)[0].value("role", "") == "system" &&
                                                (*messages)[0]["content"].is_string())
    (*messages)[0]["content"] = without_skills_part((*messages)[0]["content"].get<std::string>());
  auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array()) return;
  base::Json kept = base::Json::array();
  for (auto& tool : *tools)
    if (!tool.contains("function") || tool["function"].value("name", "") != "load_skill") kept.push_back(tool);
  if (kept.empty())
    request.erase("tools");
  else
    *tools = std::move(kept);
}

Outcome run_once(const Scenario& scenario, bool machine) {
  fakes::TempDir root(machine ? "nuvex-sm-machine" : "nuvex-sm-classic");
  fakes::ScriptedOpenAiServer model(scenario.script);
  if (scenario.prepare) scenario.prepare(root.path());
  EnvList env = cli::testing::model_env(model.origin());
  env.emplace_back("NUVEX_PROVIDER_SKIP_BACKOFF", "true");
  env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
  env.insert(env.end(), scenario.env.begin(), scenario.env.end());
  if (machine) env.emplace_back("NUVEX_STATE_MACHINE", "1");
  std::vector<std::string> args = {"run", "--no-profile", "--output-format", "json"};
  args.insert(args.end(), scenario.args.begin(), scenario.args.end());

  auto run = cli::testing::run_nuvex(root.path(), args, env);
  Outcome outcome;
  outcome.status = run.status;
  outcome.out = run.out;
  outcome.err = run.err;
  for (const auto& call : model.calls()) {
    auto request = base::Json::parse(without_run_details(call.body, root.path()), nullptr, false);
    if (machine) without_load_skill(request);
    outcome.requests.push_back(std::move(request));
  }
  for (const auto& session : cli::testing::stored_sessions(root.path())) {
    auto manager = session::SessionManager::create(root.path() / "data");
    if (!manager) break;
    auto full = manager->get_session(session.id, true, {});
    if (!full || !full->conversation) continue;
    for (const auto& message : full->conversation->messages()) {
      outcome.stored.push_back(message);
      if (!message.metadata.agent_visible) continue;
      outcome.messages.push_back(
          base::Json::parse(without_run_details(agent_view(message).dump(), root.path()), nullptr, false));
    }
  }
  outcome.ledger_rows = ledger_rows(root.path());
  return outcome;
}

std::string dump(const std::vector<base::Json>& list) {
  std::string out;
  for (const auto& item : list) out += item.dump(2) + "\n";
  return out;
}

// The system prompt apart from the rest of a request, so that a failure
// says which of the two differs.
std::pair<std::string, base::Json> split_system_prompt(base::Json request) {
  std::string system;
  if (auto& messages = request["messages"];
      messages.is_array() && !messages.empty() && messages[0].value("role", "") == "system") {
    system = messages[0].value("content", "");
    messages.erase(messages.begin());
  }
  return {std::move(system), std::move(request)};
}

// The active extensions as a prompt lists them: name, whether it has
// resources, instructions without their trailing line feeds.
struct ListedExtension {
  std::string name;
  bool resources = false;
  std::string instructions;
  bool operator==(const ListedExtension&) const = default;
};

std::string without_trailing_line_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The two engines place the extensions section apart, each in its own words:
// the classic loop's template has it before the response guidelines (saying
// so when none is active), the machine adds it as an extra section after
// them, and only while an extension is active. A prompt split into the rest,
// which must be the same, and the extensions it lists.
struct SplitPrompt {
  std::string rest;
  std::vector<ListedExtension> extensions;
};

constexpr std::string_view kClassicSection = "# Extensions\n\n";
constexpr std::string_view kGuidelines = "# Response Guidelines";
constexpr std::string_view kAdditional = "\n\n# Additional Instructions:\n\n";
constexpr std::string_view kMachineSection =
    "# Extensions\n\nExtensions provide additional tools and context from different data sources and applications.\n"
    "You can dynamically enable or disable extensions as needed to help complete tasks.\n\n"
    "Because you dynamically load extensions, your conversation history may refer to interactions with extensions "
    "that are not currently active. The currently active extensions are below. Each of these extensions provides "
    "tools that are in your tool specification.";

SplitPrompt split_classic_prompt(const std::string& prompt) {
  const auto start = prompt.find(kClassicSection);
  const auto end = start == std::string::npos ? start : prompt.find(kGuidelines, start);
  if (end == std::string::npos) return {prompt, {}};
  SplitPrompt split{prompt.substr(0, start) + prompt.substr(end), {}};
  const std::string section = prompt.substr(start, end - start);
  for (auto at = section.find("\n## "); at != std::string::npos;) {
    const auto next = section.find("\n## ", at + 1);
    std::string entry = section.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
    ListedExtension listed;
    listed.name = entry.substr(0, entry.find('\n'));
    listed.resources = entry.find("\n" + listed.name + " supports resources") != std::string::npos;
    if (const auto instructions = entry.find("### Instructions\n"); instructions != std::string::npos)
      listed.instructions = without_trailing_line_feeds(entry.substr(instructions + 17));
    split.extensions.push_back(std::move(listed));
    at = next;
  }
  return split;
}

// The machine's section is read along the entries the classic prompt
// listed (`expected`), since an entry's end shows only from its text.
SplitPrompt split_machine_prompt(const std::string& prompt, const std::vector<ListedExtension>& expected) {
  const auto heading = prompt.find(kAdditional);
  const auto start = heading == std::string::npos ? heading : prompt.find(kMachineSection, heading);
  if (start == std::string::npos) return {prompt, {}};
  std::size_t at = start + kMachineSection.size();
  const auto take = [&](const std::string& text) {
    if (prompt.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
  };
  SplitPrompt split;
  for (const auto& wanted : expected) {
    if (!take("\n\n## " + wanted.name)) break;
    ListedExtension listed{wanted.name, take("\n\n" + wanted.name + " supports resources."), {}};
    if (take("\n\n### Instructions\n")) {
      const auto instructions_at = at;
      at = prompt.compare(at, wanted.instructions.size(), wanted.instructions) == 0
               ? at + wanted.instructions.size()
               : prompt.find("\n\n## ", at);
      if (at == std::string::npos) at = prompt.size();
      // Line feeds the instructions end with, up to the next section's two.
      while (at < prompt.size() && prompt[at] == '\n' &&
             !(prompt.compare(at, 2, "\n\n") == 0 && at + 2 < prompt.size() && prompt[at + 2] != '\n'))
        ++at;
      listed.instructions = without_trailing_line_feeds(prompt.substr(instructions_at, at - instructions_at));
    }
    split.extensions.push_back(std::move(listed));
  }
  // The section goes with its separator, or with the heading when alone.
  const bool first = start == heading + kAdditional.size();
  const bool last = at == prompt.size();
  if (first && last) {
    split.rest = prompt.substr(0, heading);
  } else if (first) {
    split.rest = prompt.substr(0, start) + prompt.substr(at + 2);
  } else {
    split.rest = prompt.substr(0, start - 2) + prompt.substr(at);
  }
  return split;
}

// Where the engines differ by design, a test hands in what the machine must
// give instead of the classic outcome: the classic one with that difference
// made.
void expect_same_outcome(const Scenario& scenario, const Outcome& classic, const Outcome& machine) {
  SCOPED_TRACE(scenario.name);
  EXPECT_EQ(classic.status, machine.status) << "classic:\n" << classic.err << "\nmachine:\n" << machine.err;
  EXPECT_EQ(classic.requests.size(), machine.requests.size());
  for (std::size_t i = 0; i < std::min(classic.requests.size(), machine.requests.size()); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const auto [classic_system, classic_rest] = split_system_prompt(classic.requests[i]);
    const auto [machine_system, machine_rest] = split_system_prompt(machine.requests[i]);
    const SplitPrompt classic_prompt = split_classic_prompt(classic_system);
    const SplitPrompt machine_prompt = split_machine_prompt(machine_system, classic_prompt.extensions);
    EXPECT_EQ(classic_prompt.rest, machine_prompt.rest);
    EXPECT_EQ(classic_prompt.extensions, machine_prompt.extensions) << "machine:\n" << machine_system;
    EXPECT_EQ(classic_rest, machine_rest) << "from the classic to the machine's:\n"
                                          << base::Json::diff(classic_rest, machine_rest).dump(2);
  }
  EXPECT_EQ(classic.messages, machine.messages) << "classic:\n"
                                                << dump(classic.messages) << "machine:\n"
                                                << dump(machine.messages);
  EXPECT_EQ(classic.ledger_rows, machine.ledger_rows);
}

// Under the machine, every stored model reply notes the tools it was
// offered, and every request it let run carries its approval mark.
void expect_machine_notes(const Outcome& machine, bool has_run_request) {
  bool saw_reply = false;
  bool saw_mark = false;
  for (const auto& message : machine.stored) {
    if (message.role != conversation::Role::Assistant || !message.metadata.inference) continue;
    saw_reply = true;
    const base::Json* offered = message.metadata.operation_note("llm", "advertised_tools");
    EXPECT_TRUE(offered && offered->is_array()) << conversation::to_json(message).dump(2);
    for (const auto& block : message.content)
      if (const auto* request = block.as<conversation::ToolRequest>())
        if (request->meta && request->meta->value("nuvex.executable", false)) saw_mark = true;
  }
  EXPECT_TRUE(saw_reply);
  EXPECT_EQ(saw_mark, has_run_request);
}

const std::vector<std::string> kDeveloper = {"--with-builtin", "developer"};

std::vector<std::string> with_developer(std::vector<std::string> args) {
  args.insert(args.end(), kDeveloper.begin(), kDeveloper.end());
  return args;
}

// Whether a stored message (role and content) holds only blocks of `type`.
bool holds_only(const base::Json& message, std::string_view type) {
  const base::Json& content = message["content"];
  if (!content.is_array() || content.empty()) return false;
  for (const auto& block : content)
    if (block.value("type", "") != type) return false;
  return true;
}

// The classic loop keeps a reply with several calls as one request message
// per call, each followed by its response; the machine keeps the reply as
// the model gave it, every call in one message and every response in the
// next. The classic form folded into the machine's, in the stored messages
// and in the messages of each model request.
std::vector<base::Json> calls_of_a_reply_together(const std::vector<base::Json>& stored) {
  std::vector<base::Json> out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const bool follows_answered_call = out.size() >= 2 && out[out.size() - 2]["role"] == "assistant" &&
                                       holds_only(out.back(), "toolResponse");
    if (follows_answered_call && i + 1 < stored.size() && stored[i]["role"] == "assistant" &&
        holds_only(stored[i], "toolRequest") && holds_only(stored[i + 1], "toolResponse")) {
      for (const auto& block : stored[i]["content"]) out[out.size() - 2]["content"].push_back(block);
      for (const auto& block : stored[i + 1]["content"]) out.back()["content"].push_back(block);
      ++i;
      continue;
    }
    out.push_back(stored[i]);
  }
  return out;
}

base::Json request_calls_together(const base::Json& request) {
  base::Json folded = request;
  base::Json messages = base::Json::array();
  for (const auto& message : request["messages"]) {
    const bool only_calls = message["role"] == "assistant" && message.contains("tool_calls") &&
                            message.value("content", base::Json()).is_null();
    if (only_calls && !messages.empty() && messages.back()["role"] == "tool") {
      // The assistant message whose responses end the list so far.
      auto reply = messages.end();
      while (reply != messages.begin() && (reply - 1)->value("role", "") == "tool") --reply;
      if (reply != messages.begin() && (reply - 1)->contains("tool_calls")) {
        for (const auto& call : message["tool_calls"]) (*(reply - 1))["tool_calls"].push_back(call);
        continue;
      }
    }
    messages.push_back(message);
  }
  folded["messages"] = std::move(messages);
  return folded;
}

Outcome with_calls_of_a_reply_together(Outcome outcome) {
  outcome.messages = calls_of_a_reply_together(outcome.messages);
  for (auto& request : outcome.requests) request = request_calls_together(request);
  return outcome;
}

// The machine runs a reply's calls side by side and answers them in the
// order they finish; the responses in the order of the calls, in the stored
// messages and in each request.
Outcome responses_in_call_order(Outcome outcome) {
  const auto by_order = [](const std::vector<std::string>& order, auto key) {
    return [order, key](const base::Json& a, const base::Json& b) {
      return std::find(order.begin(), order.end(), key(a)) < std::find(order.begin(), order.end(), key(b));
    };
  };
  auto& stored = outcome.messages;
  for (std::size_t i = 1; i < stored.size(); ++i) {
    if (stored[i - 1]["role"] != "assistant" || !holds_only(stored[i], "toolResponse")) continue;
    std::vector<std::string> order;
    for (const auto& block : stored[i - 1]["content"])
      if (block.value("type", "") == "toolRequest") order.push_back(block.value("id", ""));
    auto& content = stored[i]["content"];
    std::stable_sort(content.begin(), content.end(),
                     by_order(order, [](const base::Json& block) { return block.value("id", ""); }));
  }
  for (auto& request : outcome.requests) {
    auto& messages = request["messages"];
    for (auto reply = messages.begin(); reply != messages.end(); ++reply) {
      if (!reply->contains("tool_calls")) continue;
      std::vector<std::string> order;
      for (const auto& call : (*reply)["tool_calls"]) order.push_back(call.value("id", ""));
      auto end = reply + 1;
      while (end != messages.end() && end->value("role", "") == "tool") ++end;
      std::stable_sort(reply + 1, end,
                       by_order(order, [](const base::Json& message) { return message.value("tool_call_id", ""); }));
    }
  }
  return outcome;
}

std::size_t count_blocks(const std::vector<base::Json>& messages, std::string_view type) {
  std::size_t n = 0;
  for (const auto& message : messages)
    for (const auto& block : message["content"]) n += block.value("type", "") == type ? 1 : 0;
  return n;
}

constexpr std::string_view kApprovalRefusal =
    "Tool approval required in non-interactive mode with NUVEX_MODE=approve. This is an invalid configuration — "
    "the approve and smart_approve modes require an interactive terminal. Use NUVEX_MODE=auto for headless sessions.";
constexpr std::string_view kTurnLimitText =
    "I've reached the maximum number of actions I can do without user input. Would you like me to continue?";

TEST(EngineEquivalence, ATextTurn) {
  const Scenario scenario{"a text turn",  {OpenAiReply::text("Hello there")}, {"-t", "hello"}, {}, nullptr};
  const auto classic = run_once(scenario, false);
  const auto machine = run_once(scenario, true);
  ASSERT_EQ(classic.status, 0) << classic.err;
  expect_same_outcome(scenario, classic, machine);
  expect_machine_notes(machine, false);
}

TEST(EngineEquivalence, AToolTurn) {
  const Scenario scenario{"a tool turn",
                          {OpenAiReply::tool_call("call_1", "developer__shell", R"({"command":"echo hi"})"),
                           OpenAiReply::text("It said hi")},
                          with_developer({"-t", "run echo hi"}),
                          {},
                          nullptr};
  const auto classic = run_once(scenario, false);
  const auto machine = run_once(scenario, true);
  ASSERT_EQ(classic.status, 0) << classic.err;
  expect_same_outcome(scenario, classic, machine);
  expect_machine_notes(machine, true);
}

// The classic loop answers the calls of a reply as the reply streams and
// stores a request message per call, each followed by its response; the
// machine stores the reply as the model gave it and answers its calls in one
// message, in the order they finish. Both send the next request from what
// they stored, so it differs the same way; folded together, and with the
// responses in the order of the calls, the classic outcome is the machine's.
TEST(EngineEquivalence, TwoToolCallsInOneReply) {
  const Scenario scenario{"two tool calls in one reply",
                          {OpenAiReply::tool_calls({{"call_1", "developer__shell", R"({"command":"echo one"})"},
                                                    {"call_2", "developer__shell", R"({"command":"echo two"})"}}),
                           OpenAiReply::text("Both ran")},
                          with_developer({"-t", "run two commands"})};
  const auto classic = run_once(scenario, false);
  const auto machine = run_once(scenario, true);
  ASSERT_EQ(classic.status, 0) << classic.err;
  // Two requests and two responses each; the classic loop in two messages more.
  for (const auto* outcome : {&classic, &machine}) {
    EXPECT_EQ(count_blocks(outcome->messages, "toolRequest"), 2u) << dump(outcome->messages);
    EXPECT_EQ(count_blocks(outcome->messages, "toolResponse"), 2u) << dump(outcome->messages);
  }
  EXPECT_EQ(classic.messages.size(), machine.messages.size() + 2) << dump(classic.messages) << dump(machine.messages);
  expect_same_outcome(scenario, responses_in_call_order(with_calls_of_a_reply_together(classic)),
                      responses_in_call_order(machine));
  expect_machine_notes(machine, true);
}

// Nobody can answer the question, so both runs end with the refusal and the
// call never runs. The classic loop meets the call while the reply streams;
// waited for as it ends, it keeps nothing of a reply the cancel cut while it
// still streamed, and else the request with the answer of a call cut off
// before it ran, and the reply's usage: never a request left unanswered. The
// machine stores the whole reply with its usage before it decides on the
// call, then the question (shown, not sent to the model) in the step that
// ends the run; the call stays open with its question.
TEST(EngineEquivalence, ApproveModeHeadlessEndsWithTheRefusal) {
  const Scenario scenario{
      "approve mode without a terminal",
      {OpenAiReply::tool_call("call_1", "developer__shell", R"({"command":"echo hi"})"), OpenAiReply::text("unused")},
      with_developer({"-t", "run echo hi"}),
      {{"NUVEX_MODE", "approve"}}};
  const auto classic = run_once(scenario, false);
  const auto machine = run_once(scenario, true);
  EXPECT_EQ(classic.status, 1) << classic.err;
  for (const auto* outcome : {&classic, &machine})
    EXPECT_NE(outcome->err.find("Error: " + std::string(kApprovalRefusal)), std::string::npos) << outcome->err;

  const bool reply_kept = count_blocks(classic.messages, "toolRequest") > 0;
  EXPECT_EQ(count_blocks(classic.messages, "toolResponse"), reply_kept ? 1u : 0u) << dump(classic.messages);
  Outcome expected = classic;
  if (reply_kept) {
    ASSERT_GE(classic.messages.size(), 2u);
    const base::Json& answer = classic.messages.back();
    ASSERT_TRUE(holds_only(answer, "toolResponse")) << answer.dump(2);
    EXPECT_EQ(answer["content"][0]["id"], "call_1");
    EXPECT_EQ(answer["content"][0]["toolResult"].value("error", ""),
              "-32603: Tool call was cancelled before execution");
    expected.messages.resize(classic.messages.size() - 2);
  }

  EXPECT_EQ(count_blocks(machine.messages, "toolResponse"), 0u) << dump(machine.messages);
  ASSERT_FALSE(machine.messages.empty());
  const base::Json& reply = machine.messages.back();
  EXPECT_EQ(reply["role"], "assistant");
  ASSERT_TRUE(holds_only(reply, "toolRequest")) << reply.dump(2);
  EXPECT_EQ(reply["content"][0]["id"], "call_1");
  bool asked = false;
  for (const auto& message : machine.stored)
    for (const auto& block : message.content)
      if (const auto* action = block.as<conversation::ActionRequired>())
        if (const auto* question = std::get_if<conversation::ToolConfirmationAction>(&action->data))
          asked = question->id == "call_1" && message.metadata.user_visible && !message.metadata.agent_visible;
  EXPECT_TRUE(asked) << dump(machine.messages);

  expected.messages.push_back(reply);
  // The reply's usage comes after its call: the classic loop has it only
  // when it came before the cancel, and the machine may be cut before it
  // too on a loaded machine. Never more than the one reply's row.
  EXPECT_LE(classic.ledger_rows, 1);
  EXPECT_LE(machine.ledger_rows, 1);
  expected.ledger_rows = machine.ledger_rows;
  expect_same_outcome(scenario, expected, machine);
  expect_machine_notes(machine, false);
}
// Auto mode lets "ask before" rules pass (only "never allow" holds in it),
// so the rule that keeps the call from running here is a "never allow".
TEST(EngineEquivalence, AutoModeWithARuleAgainstShellDeniesTheCall) {
  const Scenario scenario{"auto mode, permission.yaml never allows shell",
                          {OpenAiReply::tool_call("call_1", "developer__shell", R"({"command":"echo hi"})"),
                           OpenAiReply::text("Understood")},
                          with_developer({"-t", "run echo hi"}),
                          {{"NUVEX_MODE", "auto"}},
                          [](const fs::path& root) {
                            const fs::path file = root / "config" / "permission.yaml";
                            fs::create_directories(file.parent_path());
                            fakes::write_file(
                                file, "user:\n  always_allow: []\n  ask_before: []\n  never_allow:\n    - shell\n");
                          }};
  const auto classic = run_once(scenario, false);
  const auto machine = run_once(scenario, true);
  expect_same_outcome(scenario, classic, machine);
  // Denied, not run: the call's response is a refusal.
  for (const auto* outcome : {&classic, &machine}) {
    bool refused = false;
    for (const auto& message : outcome->stored)
      for (const auto& block : message.content)
        if (const auto* response = block.as<conversation::ToolResponse>())
          refused = !response->tool_result || response->tool_result->is_error.value_or(false);
    EXPECT_TRUE(refused) << dump(outcome->messages);
  }
}

}  // namespace
}  // namespace nuvex::turn::machine

namespace nuvex::turn::machine {
namespace {

TEST(EngineEquivalence, AFailingModelEndsTheRunTheSameWay) {
  const Scenario scenario{
      "the model answers 500", {OpenAiReply::error(500, "upstream exploded")}, {"-t", "hello"}, {}, nullptr};
  const auto classic = run_once(scenario, false);
  const auto machine = run_once(scenario, true);
  EXPECT_NE(classic.status, 0) << classic.err;
  expect_same_outcome(scenario, classic, machine);
}

// The classic loop counts its model calls at the head of each iteration: the
// reply's call runs in the first, and the second stores its turn context
// (the budget used up) before it meets the limit, whose text it only shows.
// The machine counts the model's replies before it approves a call, so the
// call never runs and stays unanswered, and the limit text is stored as the
// turn's last message.
TEST(EngineEquivalence, ATurnLimitOfOne) {
  const Scenario scenario{
      "NUVEX_MAX_TURNS=1 and a tool call",
      {OpenAiReply::tool_call("call_1", "developer__shell", R"({"command":"echo hi"})"), OpenAiReply::text("unused")},
      with_developer({"-t", "run echo hi"}),
      {{"NUVEX_MAX_TURNS", "1"}},
      nullptr};
  const auto classic = run_once(scenario, false);
  const auto machine = run_once(scenario, true);
  ASSERT_EQ(classic.status, 0) << classic.err;
  for (const auto* outcome : {&classic, &machine})
    EXPECT_NE(outcome->out.find(kTurnLimitText), std::string::npos) << outcome->out;

  ASSERT_GE(classic.messages.size(), 2u);
  const auto& last = classic.messages.back();
  EXPECT_TRUE(holds_only(classic.messages[classic.messages.size() - 2], "toolResponse")) << dump(classic.messages);
  EXPECT_TRUE(holds_only(last, "text") && last["content"][0].value("text", "").starts_with("<turn-context>") &&
              last["content"][0].value("text", "").find("<turn-budget>1/1 used</turn-budget>") != std::string::npos)
      << last.dump(2);
  Outcome expected = classic;
  expected.messages.resize(classic.messages.size() - 2);
  expected.messages.push_back({{"role", "assistant"},
                               {"content", base::Json::array({{{"type", "text"}, {"text", kTurnLimitText}}})}});
  expect_same_outcome(scenario, expected, machine);
  expect_machine_notes(machine, false);
}

}  // namespace
}  // namespace nuvex::turn::machine
