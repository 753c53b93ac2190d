#pragma once

// A tiny session, effect and store for driving the engine without the
// session database, and an operation whose every member a test scripts.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_engine/machine.hpp"
#include "agent_engine/operation.hpp"

namespace nuvex::agent_engine::testing {

struct MemorySession {
  std::string id = "s1";
  std::optional<Conversation> conversation = Conversation();
  std::optional<std::string> title;
  // Tells a prepared copy from the loaded session.
  std::string tag = "loaded";
};

struct MemoryEffect {
  std::variant<ConversationEffect, conversation::ProviderUsage> value;
  const ConversationEffect* change() const { return std::get_if<ConversationEffect>(&value); }
  const Message* appended() const {
    const auto* c = change();
    if (!c) return nullptr;
    const auto* a = std::get_if<ConversationEffect::Append>(&c->value);
    return a ? &a->message : nullptr;
  }
  const conversation::ProviderUsage* usage() const { return std::get_if<conversation::ProviderUsage>(&value); }
};

inline MemoryEffect append(Message message) { return {ConversationEffect::append(std::move(message))}; }

}  // namespace nuvex::agent_engine::testing

namespace nuvex::agent_engine {

template <>
struct SessionTraits<testing::MemorySession> {
  static const std::string& id(const testing::MemorySession& s) { return s.id; }
  static const Conversation* conversation(const testing::MemorySession& s) {
    return s.conversation ? &*s.conversation : nullptr;
  }
  static std::optional<std::string> recipe_title(const testing::MemorySession& s) { return s.title; }
};

template <>
struct EffectTraits<testing::MemoryEffect> {
  static testing::MemoryEffect conversation(ConversationEffect e) { return {std::move(e)}; }
  static testing::MemoryEffect usage(conversation::ProviderUsage u) { return {std::move(u)}; }
  static void ensure_message_ids(testing::MemoryEffect& e) {
    if (auto* c = std::get_if<ConversationEffect>(&e.value)) c->ensure_message_ids();
  }
  static const conversation::Usage* usage_of(const testing::MemoryEffect& e) {
    const auto* u = e.usage();
    return u ? &u->usage : nullptr;
  }
};

}  // namespace nuvex::agent_engine

namespace nuvex::agent_engine::testing {

using MemoryResult = OperationResult<MemoryEffect>;
using MemoryMachine = StateMachine<MemorySession, MemoryEffect>;
using MemoryStep = Step<MemorySession, MemoryEffect>;

// Stores appended and replacing conversations; emits each appended message
// after the whole batch is stored.
class MemoryStore : public SessionLoader<MemorySession>, public EffectHandler<MemorySession, MemoryEffect> {
 public:
  base::Result<MemorySession> load(std::string_view id) override {
    std::lock_guard lock(mu);
    ++loads;
    if (fail_load_at && loads == *fail_load_at) return base::fail("load failed");
    if (id != session.id) return base::fail("no such session");
    return session;
  }

  base::Result<void> apply_effects(const MemorySession&, std::vector<MemoryEffect>& effects,
                                   Emitter& emitter) override {
    std::vector<Message> stored;
    {
      std::lock_guard lock(mu);
      if (fail_apply) return base::fail("apply failed");
      applied.push_back(effects);
      for (auto& effect : effects) {
        const auto* change = effect.change();
        if (!change) continue;
        if (const auto* a = std::get_if<ConversationEffect::Append>(&change->value)) {
          session.conversation->messages().push_back(a->message);
          stored.push_back(a->message);
        }
      }
    }
    for (auto& message : stored) emitter.emit(turn_types::MessageEvent{std::move(message)});
    return {};
  }

  base::Result<void> finish(std::string_view) override {
    std::lock_guard lock(mu);
    ++finishes;
    if (fail_finish) return base::fail("finish failed");
    return {};
  }

  std::mutex mu;
  MemorySession session;
  int loads = 0;
  int finishes = 0;
  bool fail_finish = false;
  std::optional<int> fail_load_at;
  bool fail_apply = false;
  std::vector<std::vector<MemoryEffect>> applied;
};

// Passes unless a test scripts otherwise; counts what it was asked.
class ScriptedOperation : public Operation<MemorySession, MemoryEffect> {
 public:
  explicit ScriptedOperation(std::string n) : name_(std::move(n)) {}

  std::string_view name() const override { return name_; }
  Result run(const MemorySession& s, const Conversation& c, Emitter& e) override {
    ++runs;
    if (on_run) return on_run(s, c, e);
    return MemoryResult();
  }
  Result cancel(const MemorySession& s, const Conversation& c, MemoryResult result, Emitter& e) override {
    ++cancels;
    cancel_inputs.push_back(result.has_value());
    if (on_cancel) return on_cancel(std::move(result), e);
    return Operation::cancel(s, c, std::move(result), e);
  }
  base::Result<std::vector<mcp::Tool>> inference_tools(const MemorySession&) override { return tools; }
  base::Result<std::vector<PromptPart>> prompt_parts(const MemorySession&, const Conversation&) override {
    return prompts;
  }
  base::Result<std::vector<std::string>> moim_parts(const MemorySession&, const Conversation&) override {
    return moims;
  }

  std::function<Result(const MemorySession&, const Conversation&, Emitter&)> on_run;
  std::function<Result(MemoryResult, Emitter&)> on_cancel;
  std::vector<mcp::Tool> tools;
  std::vector<PromptPart> prompts;
  std::vector<std::string> moims;
  std::atomic<int> runs{0};
  std::atomic<int> cancels{0};
  std::vector<bool> cancel_inputs;

 private:
  std::string name_;
};

inline MemoryResult answer(std::vector<MemoryEffect> effects, bool done = false) {
  StepResult<MemoryEffect> r;
  r.effects = std::move(effects);
  r.done = done;
  return r;
}

inline Conversation kickoff_conversation(std::string text = "hello") {
  Conversation c;
  c.push(Message::user().with_text(text).with_id("u1"));
  return c;
}

inline mcp::Tool tool(std::string name) {
  mcp::Tool t;
  t.name = std::move(name);
  return t;
}

}  // namespace nuvex::agent_engine::testing
