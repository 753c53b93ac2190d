// The driver of a state-machine turn and its event stream, over scripted
// operations and an in-memory store.

#include "agent_engine/session_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent_engine/memory_session.hpp"
#include "base/log.hpp"

namespace nuvex::agent_engine::testing {
namespace {

class ScriptedInference : public Inference<MemorySession, MemoryEffect> {
 public:
  std::string_view name() const override { return "llm"; }
  Result run(const MemorySession&, const Conversation&, Emitter&) override { return MemoryResult(); }
  bool applies(const Conversation&) override { return applies_now; }
  base::Result<std::optional<MemorySession>> prepare_session(const MemorySession& s) override {
    ++prepares;
    if (!prepared_tag) return std::optional<MemorySession>();
    MemorySession copy = s;
    copy.tag = *prepared_tag;
    return std::optional<MemorySession>(std::move(copy));
  }
  Result infer(const MemorySession& s, const Conversation&, InferenceInput in, Emitter&) override {
    ++infers;
    seen_tag = s.tag;
    input = std::move(in);
    return answer({append(Message::assistant().with_text("reply"))}, true);
  }

  bool applies_now = true;
  std::optional<std::string> prepared_tag;
  int prepares = 0;
  int infers = 0;
  std::string seen_tag;
  InferenceInput input;
};

struct Driver {
  std::shared_ptr<ScriptedOperation> first = std::make_shared<ScriptedOperation>("first");
  std::shared_ptr<ScriptedOperation> second = std::make_shared<ScriptedOperation>("second");
  std::shared_ptr<ScriptedInference> llm = std::make_shared<ScriptedInference>();
  base::CancellationToken token;
  MemoryStore store;

  Driver() { store.session.conversation = kickoff_conversation(); }

  MemoryMachine machine() {
    return MemoryMachine({MemoryStep::operation(first), MemoryStep::operation(second), MemoryStep::inference(llm)},
                         token);
  }

  // Runs the turn on this thread; the events it emitted, in order.
  base::Result<MemorySession> run(std::vector<turn_types::AgentEvent>* events = nullptr,
                                  TurnTelemetry* telemetry = nullptr) {
    auto m = machine();
    auto [emitter, rx] = make_event_channel(token, 1024);
    auto result = run_session(m, store, "s1", emitter, telemetry);
    if (events)
      while (auto e = rx.try_recv()) events->push_back(std::move(*e));
    return result;
  }
};

std::vector<std::string> texts(const std::vector<turn_types::AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* m = std::get_if<turn_types::MessageEvent>(&e)) out.push_back(m->message.as_concat_text());
  return out;
}

TEST(RunSession, EveryEntryPassingLoadsTwiceAndAppliesNothing) {
  Driver d;
  d.llm->applies_now = false;
  d.first->on_run = [](const MemorySession&, const Conversation&, Emitter& e) -> ScriptedOperation::Result {
    e.message(Message::assistant().with_text("thinking aloud"));
    return MemoryResult();
  };
  std::vector<turn_types::AgentEvent> events;
  auto result = d.run(&events);
  ASSERT_TRUE(result) << result.error().full_message();
  // The step's load and the last one: without a recorder nothing is loaded
  // before the first step.
  EXPECT_EQ(d.store.loads, 2);
  EXPECT_TRUE(d.store.applied.empty());
  EXPECT_EQ(d.llm->infers, 0);
  EXPECT_EQ(texts(events), std::vector<std::string>{"thinking aloud"});
}

TEST(RunSession, AnswersAreAppliedStepByStepUntilOneIsDone) {
  Driver d;
  int step = 0;
  d.second->on_run = [&](const MemorySession&, const Conversation& c, Emitter&) -> ScriptedOperation::Result {
    // Each step sees what the earlier ones stored.
    EXPECT_EQ(c.size(), static_cast<std::size_t>(1 + step));
    if (step++ < 2) return answer({append(Message::user().with_text("note"))});
    return MemoryResult();
  };
  base::log::Capture capture;
  auto result = d.run();
  ASSERT_TRUE(result) << result.error().full_message();
  ASSERT_EQ(d.store.applied.size(), 3u);
  EXPECT_EQ(d.llm->infers, 1);
  EXPECT_EQ(result->conversation->size(), 4u);
  EXPECT_EQ(result->conversation->messages().back().as_concat_text(), "reply");
  // One per step, the last one.
  EXPECT_EQ(d.store.loads, 4);
  std::vector<std::string> steps;
  for (const auto& r : capture.records())
    if (r.message == "applied step" && r.target == "nuvex::state_machine") steps.push_back(r.fields.at(0).second);
  EXPECT_EQ(steps, (std::vector<std::string>{"second", "second", "llm"}));
}

TEST(RunSession, AFiredTokenAsksCancelInsteadOfRun) {
  {
    // Nobody answers a cancelled step: the turn ends without effects.
    Driver d;
    d.token.cancel();
    auto result = d.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(d.first->runs + d.second->runs, 0);
    EXPECT_EQ(d.llm->prepares + d.llm->infers, 0);
    EXPECT_EQ(d.first->cancel_inputs, std::vector<bool>{false});
    EXPECT_TRUE(d.store.applied.empty());
  }
  {
    // The first cancel that answers ends the turn, its answer applied.
    Driver d;
    d.token.cancel();
    d.second->on_cancel = [](MemoryResult, Emitter&) -> ScriptedOperation::Result {
      return answer({append(Message::assistant().with_text("stopped"))});
    };
    auto result = d.run();
    ASSERT_TRUE(result);
    ASSERT_EQ(d.store.applied.size(), 1u);
    EXPECT_EQ(result->conversation->messages().back().as_concat_text(), "stopped");
    EXPECT_EQ(d.llm->infers, 0);
  }
}

TEST(RunSession, AnAnswerGivenWhileTheTokenFiredIsKeptAndEndsTheTurn) {
  Driver d;
  d.first->on_run = [&](const MemorySession&, const Conversation&, Emitter&) -> ScriptedOperation::Result {
    d.token.cancel();
    return answer({append(Message::assistant().with_text("mine"))});
  };
  auto result = d.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(d.first->cancel_inputs, std::vector<bool>{true});
  ASSERT_EQ(d.store.applied.size(), 1u);
  EXPECT_EQ(result->conversation->messages().back().as_concat_text(), "mine");
  EXPECT_EQ(d.second->runs, 0);
}

TEST(StateMachineStep, TheInferenceWorksOnThePreparedSessionOrTheLoadedOne) {
  for (std::optional<std::string> prepared : {std::optional<std::string>(), std::optional<std::string>("prepared")}) {
    Driver d;
    d.llm->prepared_tag = prepared;
    auto m = d.machine();
    auto [emitter, rx] = make_event_channel(d.token);
    auto result = m.step(d.store.session, emitter);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->operation, "llm");
    EXPECT_EQ(d.llm->seen_tag, prepared.value_or("loaded"));
  }
}

TEST(StateMachineStep, GathersToolsAndPartsInListOrder) {
  Driver d;
  d.first->tools = {tool("a")};
  d.first->prompts = {{"k1", "one"}};
  d.second->tools = {tool("b"), tool("c")};
  d.second->prompts = {{"k2", "two"}};
  d.second->moims = {"context"};
  auto m = d.machine();
  auto [emitter, rx] = make_event_channel(d.token);
  ASSERT_TRUE(m.step(d.store.session, emitter));
  std::vector<std::string> names;
  for (const auto& t : d.llm->input.tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d.llm->input.prompt_parts, (std::vector<PromptPart>{{"k1", "one"}, {"k2", "two"}}));
  EXPECT_EQ(d.llm->input.moim_parts, std::vector<std::string>{"context"});
}

TEST(StateMachineStep, ATokenFiredWhileToolsAreGatheredEndsTheStepWithoutAnswer) {
  Driver d;
  struct Firing : ScriptedOperation {
    using ScriptedOperation::ScriptedOperation;
    base::CancellationToken* token = nullptr;
    base::Result<std::vector<mcp::Tool>> inference_tools(const MemorySession&) override {
      token->cancel();
      return std::vector<mcp::Tool>{};
    }
  };
  auto firing = std::make_shared<Firing>("firing");
  firing->token = &d.token;
  MemoryMachine m({MemoryStep::operation(firing), MemoryStep::inference(d.llm)}, d.token);
  auto [emitter, rx] = make_event_channel(d.token);
  auto result = m.step(d.store.session, emitter);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(d.llm->infers, 0);
}

TEST(StateMachineStep, ToolNameClashFailsTheStep) {
  Driver d;
  d.first->tools = {tool("shell")};
  d.second->tools = {tool("shell")};
  auto result = d.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_message(), "multiple operations registered tool 'shell'");
  EXPECT_EQ(d.llm->infers, 0);
  EXPECT_TRUE(d.store.applied.empty());
}

TEST(StateMachineStep, MessagesWithoutIdsGetOneBeforeTheyAreApplied) {
  Driver d;
  d.first->on_run = [](const MemorySession&, const Conversation&, Emitter&) -> ScriptedOperation::Result {
    return answer({append(Message::user().with_text("anonymous")),
                   append(Message::user().with_text("x").with_id("kept")),
                   {ConversationEffect::replace({Message::user(), Message::user().with_id("r")})}},
                  true);
  };
  ASSERT_TRUE(d.run());
  ASSERT_EQ(d.store.applied.size(), 1u);
  const auto& effects = d.store.applied[0];
  ASSERT_TRUE(effects[0].appended()->id);
  EXPECT_TRUE(effects[0].appended()->id->starts_with("msg_"));
  EXPECT_EQ(effects[0].appended()->id->size(), 4u + 36u);
  EXPECT_EQ(effects[1].appended()->id, "kept");
  const auto& replaced = std::get<ConversationEffect::Replace>(effects[2].change()->value).messages;
  EXPECT_TRUE(replaced[0].id && replaced[0].id->starts_with("msg_"));
  EXPECT_EQ(replaced[1].id, "r");
}

TEST(RunSession, ErrorsEndTheTurnAtOnce) {
  {
    Driver d;
    d.first->on_run = [](const MemorySession&, const Conversation&, Emitter&) -> ScriptedOperation::Result {
      return base::fail("operation broke");
    };
    auto result = d.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "operation broke");
    EXPECT_EQ(d.second->runs, 0);
    EXPECT_EQ(d.store.loads, 1);
  }
  {
    Driver d;
    d.store.fail_apply = true;
    auto result = d.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "apply failed");
  }
  {
    Driver d;
    d.store.session.conversation.reset();
    auto result = d.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "state-machine session loaded without conversation");
  }
  {
    Driver d;
    d.store.fail_load_at = 1;
    auto result = d.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(d.first->runs, 0);
  }
}

TEST(RunSession, TheHandlerFinishesOnceAfterTheStepsAlsoWhenOneFailed) {
  {
    Driver d;
    d.llm->applies_now = false;
    ASSERT_TRUE(d.run());
    EXPECT_EQ(d.store.finishes, 1);
  }
  {
    Driver d;
    d.first->on_run = [](const MemorySession&, const Conversation&, Emitter&) -> ScriptedOperation::Result {
      return base::fail("operation broke");
    };
    d.store.fail_finish = true;
    auto result = d.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "operation broke");
    EXPECT_EQ(d.store.finishes, 1);
  }
  {
    Driver d;
    d.llm->applies_now = false;
    d.store.fail_finish = true;
    auto result = d.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_message(), "finish failed");
    // Nothing is read after a failed finish.
    EXPECT_EQ(d.store.loads, 1);
  }
}

class RecordingTelemetry : public TurnTelemetry {
 public:
  bool capture = false;
  std::optional<TurnStart> start;
  std::optional<TurnEnd> end;
  bool captures_message_content() const override { return capture; }
  void turn_started(const TurnStart& s) override { start = s; }
  void turn_ended(const TurnEnd& e) override { end = e; }
};

TEST(RunSession, RecordsTheTurnOnTheTelemetryHook) {
  for (bool capture : {false, true}) {
    Driver d;
    d.store.session.title = capture ? std::optional<std::string>("Weekly report") : std::nullopt;
    int step = 0;
    d.first->on_run = [&](const MemorySession&, const Conversation&, Emitter&) -> ScriptedOperation::Result {
      conversation::Usage u;
      u.input_tokens = 10;
      if (step++ == 0) u.cache_read_input_tokens = 3;
      if (step > 2) return MemoryResult();
      return answer({{conversation::ProviderUsage("m", u)}});
    };
    RecordingTelemetry telemetry;
    telemetry.capture = capture;
    ASSERT_TRUE(d.run(nullptr, &telemetry));
    ASSERT_TRUE(telemetry.start && telemetry.end);
    EXPECT_EQ(telemetry.start->agent_name, capture ? "Weekly report" : "nuvex");
    EXPECT_EQ(telemetry.start->input, capture ? std::optional<std::string>("hello") : std::nullopt);
    EXPECT_EQ(telemetry.end->output, capture ? std::optional<std::string>("reply") : std::nullopt);
    EXPECT_EQ(telemetry.end->usage.input_tokens, 20);
    EXPECT_EQ(telemetry.end->usage.cache_read_input_tokens, 3);
    EXPECT_EQ(telemetry.end->usage.output_tokens, std::nullopt);
  }
}

TEST(Operation, NotesAreKeptUnderTheWritersOwnName) {
  ScriptedOperation steer("steer");
  ScriptedOperation max_turns("max_turns");
  Message m = Message::user();
  steer.set_message_meta(m, "k", base::Json(1));
  EXPECT_EQ(steer.message_meta(m, "k"), base::Json(1));
  EXPECT_EQ(max_turns.message_meta(m, "k"), std::nullopt);
  max_turns.set_message_meta(m, "k", base::Json("other"));
  EXPECT_EQ(steer.message_meta(m, "k"), base::Json(1));
}

TEST(Operation, DefaultMembersContributeNothingAndPassCommands) {
  ScriptedOperation op("doctor");
  MemorySession s;
  auto [emitter, rx] = make_event_channel({});
  EXPECT_FALSE(*op.Operation::run_command("doctor", "", s, *s.conversation, emitter));
  EXPECT_TRUE(op.Operation::inference_tools(s)->empty());
  EXPECT_TRUE(op.Operation::prompt_parts(s, *s.conversation)->empty());
  EXPECT_TRUE(op.Operation::moim_parts(s, *s.conversation)->empty());
}

TEST(Emitter, GivesIdsAndDropsEventsOnceTheReceiverIsGone) {
  auto [emitter, rx] = make_event_channel({}, 1);
  Message sent = emitter.message(Message::user().with_text("a"));
  ASSERT_TRUE(sent.id);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<turn_types::MessageEvent>(*got).message.id, sent.id);
  EXPECT_EQ(emitter.message(Message::user().with_id("given")).id, "given");
  { [[maybe_unused]] auto gone = std::move(rx); }
  // Neither blocks on the full channel nor fails.
  for (int i = 0; i < 3; ++i) emitter.emit(turn_types::UsageUpdate{});
  EXPECT_TRUE(emitter.message(Message::user()).id);
}

// ---- the event stream ----

std::vector<base::Result<turn_types::AgentEvent>> drain(turn_types::AgentEventStream& stream) {
  std::vector<base::Result<turn_types::AgentEvent>> items;
  base::CancellationToken never;
  while (auto item = stream.next(never)) items.push_back(std::move(*item));
  return items;
}

struct StreamDriver {
  std::shared_ptr<ScriptedOperation> op = std::make_shared<ScriptedOperation>("op");
  std::shared_ptr<ScriptedInference> llm = std::make_shared<ScriptedInference>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<MemoryMachine> machine;
  base::CancellationToken parent;

  StreamDriver() {
    store->session.conversation = kickoff_conversation();
    llm->applies_now = false;
    machine = std::make_shared<MemoryMachine>(
        std::vector<MemoryStep>{MemoryStep::operation(op), MemoryStep::inference(llm)}, parent.child_token());
  }
  turn_types::AgentEventStream stream() { return session_event_stream(machine, store, "s1"); }
};

TEST(SessionEventStream, QueuedEventsComeBeforeTheDriversError) {
  StreamDriver d;
  std::atomic<bool> failed{false};
  d.op->on_run = [&](const MemorySession&, const Conversation&, Emitter& e) -> ScriptedOperation::Result {
    for (int i = 0; i < 5; ++i) e.message(Message::assistant().with_text("event " + std::to_string(i)));
    failed = true;
    return base::fail("driver broke");
  };
  auto stream = d.stream();
  // Let the driver fail with every event still queued.
  while (!failed) std::this_thread::yield();
  auto items = drain(stream);
  ASSERT_EQ(items.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(items[i]);
    EXPECT_EQ(std::get<turn_types::MessageEvent>(*items[i]).message.as_concat_text(), "event " + std::to_string(i));
  }
  ASSERT_FALSE(items[5]);
  EXPECT_EQ(items[5].error().full_message(), "driver broke");
}

TEST(SessionEventStream, AnEmitterNeverRunsMoreThan32EventsAheadAndASlowConsumerLosesNothing) {
  StreamDriver d;
  constexpr int kEvents = 100;
  std::atomic<int> emitted{0};
  d.op->on_run = [&](const MemorySession&, const Conversation&, Emitter& e) -> ScriptedOperation::Result {
    for (int i = 0; i < kEvents; ++i) {
      e.emit(turn_types::UsageUpdate{conversation::ProviderUsage(std::to_string(i), {})});
      ++emitted;
    }
    return MemoryResult();
  };
  auto stream = d.stream();
  base::CancellationToken never;
  int consumed = 0;
  while (auto item = stream.next(never)) {
    ASSERT_TRUE(*item);
    EXPECT_EQ(std::get<turn_types::UsageUpdate>(**item).usage.model, std::to_string(consumed));
    ++consumed;
    // Every event taken so far plus a full channel, at most.
    EXPECT_LE(emitted.load(), consumed + static_cast<int>(kTurnEventCapacity));
    if (consumed % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(consumed, kEvents);
}

TEST(SessionEventStream, RunsWithTheSessionIdAndEndsAfterTheStoredEvents) {
  StreamDriver d;
  std::optional<std::string> seen;
  d.op->on_run = [&](const MemorySession&, const Conversation& c, Emitter&) -> ScriptedOperation::Result {
    seen = session_context::current_session_id();
    if (c.size() > 1) return MemoryResult();
    return answer({append(Message::assistant().with_text("stored"))});
  };
  {
    auto stream = d.stream();
    auto items = drain(stream);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0]);
    EXPECT_EQ(std::get<turn_types::MessageEvent>(*items[0]).message.as_concat_text(), "stored");
  }
  EXPECT_EQ(seen, "s1");
  // A finished turn's stream cancels nothing when it goes.
  EXPECT_FALSE(d.machine->token().is_cancelled());
}

// A headless run exits once its stream has ended, so by then the driver must
// have let go of the store, which releases the turn's hold on the session.
TEST(SessionEventStream, EndsOnlyOnceTheDriverHasLetGoOfTheStore) {
  StreamDriver d;
  // Shared with the deleter, which may run after this test when it fails.
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MemoryStore> store(new MemoryStore, [released](MemoryStore* s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    delete s;
    *released = true;
  });
  store->session.conversation = kickoff_conversation();
  auto stream = session_event_stream(d.machine, std::move(store), "s1");
  drain(stream);
  EXPECT_TRUE(*released);
}

TEST(SessionEventStream, DroppingTheStreamCancelsTheTurnButNotItsParent) {
  StreamDriver d;
  std::atomic<bool> started{false};
  d.op->on_run = [&](const MemorySession&, const Conversation&, Emitter& e) -> ScriptedOperation::Result {
    started = true;
    e.token().wait();
    return MemoryResult();
  };
  {
    auto stream = d.stream();
    while (!started) std::this_thread::yield();
  }
  // The drop waited for the driver, which only returns once cancelled.
  EXPECT_TRUE(d.machine->token().is_cancelled());
  EXPECT_FALSE(d.parent.is_cancelled());
  EXPECT_EQ(d.op->runs, 1);
}

}  // namespace
}  // namespace nuvex::agent_engine::testing
