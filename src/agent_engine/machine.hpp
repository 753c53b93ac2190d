#pragma once

// A session's state machine: the ordered list of operations (the inference
// step last) and the turn's cancellation token, and one step over it.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_engine/operation.hpp"
#include "base/cancellation.hpp"
#include "base/error.hpp"

namespace nuvex::agent_engine {

namespace machine {

// Appends each tool to the input after recording its name in `seen`. A name
// already recorded fails with "multiple operations registered tool '<name>'";
// the tools before it stay appended.
base::Result<void> add_tools_to_inference_input(InferenceInput& input, std::set<std::string>& seen,
                                                std::vector<mcp::Tool> tools);

}  // namespace machine

inline constexpr std::string_view kNoConversationError = "state-machine session loaded without conversation";

template <class S, class E>
class StateMachine {
 public:
  StateMachine(std::vector<Step<S, E>> steps, base::CancellationToken token)
      : steps_(std::move(steps)), token_(std::move(token)) {}

  const std::vector<Step<S, E>>& steps() const { return steps_; }
  const base::CancellationToken& token() const { return token_; }

  // Offers the loaded session to the list once: the first answer, with its
  // operation name set and every message given an id, or nothing when every
  // entry passed. Once the token has fired entries are asked `cancel` in
  // place of `run`, and an answer obtained that way ends the turn.
  base::Result<std::optional<StepResult<E>>> step(const S& session, Emitter& emitter);

  // Gives every message of the answer an id and hands the effects to the
  // handler.
  base::Result<void> apply(EffectHandler<S, E>& handler, const S& session, StepResult<E>& result, Emitter& emitter) {
    for (auto& effect : result.effects) EffectTraits<E>::ensure_message_ids(effect);
    return handler.apply_effects(session, result.effects, emitter);
  }

 private:
  // Nothing when the token fired while the tools were gathered.
  base::Result<std::optional<InferenceInput>> gather_input(const S& session, const Conversation& conversation);

  std::vector<Step<S, E>> steps_;
  base::CancellationToken token_;
};

template <class S, class E>
base::Result<std::optional<StepResult<E>>> StateMachine<S, E>::step(const S& session, Emitter& emitter) {
  using Traits = SessionTraits<S>;
  const Conversation* conversation = Traits::conversation(session);
  if (!conversation) return base::fail(std::string(kNoConversationError));
  for (const auto& entry : steps_) {
    auto& op = entry.as_operation();
    const std::string_view name = op.name();
    OperationResult<E> result;
    if (!token_.is_cancelled()) {
      if (auto* inference = entry.as_inference()) {
        auto prepared = NUVEX_TRY(inference->prepare_session(session));
        const S& inference_session = prepared ? *prepared : session;
        const Conversation* inference_conversation = Traits::conversation(inference_session);
        if (!inference_conversation) return base::fail(std::string(kNoConversationError));
        if (!inference->applies(*inference_conversation)) continue;
        auto input = NUVEX_TRY(gather_input(inference_session, *inference_conversation));
        if (!input) return std::optional<StepResult<E>>();
        result = NUVEX_TRY(inference->infer(inference_session, *inference_conversation, std::move(*input), emitter));
      } else {
        result = NUVEX_TRY(op.run(session, *conversation, emitter));
      }
    }
    const bool cancelled = token_.is_cancelled();
    if (cancelled) result = NUVEX_TRY(op.cancel(session, *conversation, std::move(result), emitter));
    if (!result) continue;
    result->operation = std::string(name);
    for (auto& effect : result->effects) EffectTraits<E>::ensure_message_ids(effect);
    if (cancelled) result->done = true;
    return result;
  }
  return std::optional<StepResult<E>>();
}

template <class S, class E>
base::Result<std::optional<InferenceInput>> StateMachine<S, E>::gather_input(const S& session,
                                                                             const Conversation& conversation) {
  InferenceInput input;
  std::set<std::string> seen;
  for (const auto& entry : steps_) {
    auto& op = entry.as_operation();
    if (token_.is_cancelled()) return std::optional<InferenceInput>();
    auto tools = NUVEX_TRY(op.inference_tools(session));
    if (token_.is_cancelled()) return std::optional<InferenceInput>();
    NUVEX_TRY(machine::add_tools_to_inference_input(input, seen, std::move(tools)));
    auto prompt = NUVEX_TRY(op.prompt_parts(session, conversation));
    for (auto& part : prompt) input.prompt_parts.push_back(std::move(part));
    auto moim = NUVEX_TRY(op.moim_parts(session, conversation));
    for (auto& part : moim) input.moim_parts.push_back(std::move(part));
  }
  return std::optional<InferenceInput>(std::move(input));
}

}  // namespace nuvex::agent_engine
