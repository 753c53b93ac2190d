#pragma once

// The inference step of a state machine: one model call per step, streamed
// to the caller while it arrives, answered with the effects that store the
// reply and its usage. Also where provider failures, empty replies and
// cancelled calls become messages the user sees.
//
// The span of a model call is built above this library: the runner calls
// the `InferenceTelemetry` hook it is given (by default one that records
// nothing), and the product plugs its "chat" span in there.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "agent_engine/machine.hpp"
#include "agent_engine/operation.hpp"
#include "base/log.hpp"
#include "provider_types/conversation/fix.hpp"
#include "provider_types/conversation/reply_ids.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::agent_engine {

// The readings and rewrites of a conversation around a model call.
namespace inference {

// What the model is sent of the conversation, whose last `turn_length`
// messages are the current turn: each agent-visible message reduced to its
// agent-visible content, without the operations' notes. Before the turn, a tool request that has no
// response anywhere in the conversation is dropped; inside it unanswered
// requests stay. A message left without content is dropped unless
// `keep_empty`.
std::vector<Message> messages_for_provider(const Conversation& conversation, std::size_t turn_length, bool keep_empty);

// Whether the model should be called now: the provider messages do not end
// in one without content, and the last of them is not the model's own.
bool should_infer(const Conversation& conversation, std::size_t turn_length);

// Every block is blank text, or thinking with blank text and no signature;
// true for a message without blocks.
bool is_empty_response(const Message& message);

// A user message answering each tool request of `turn` and then of
// `response` (each id once) that has no response in either list with the
// error "Tool call was cancelled before execution"; nothing when none is
// open.
inline constexpr std::string_view kCancelledBeforeExecution = "Tool call was cancelled before execution";
std::optional<Message> cancellation_response(std::span<const Message> turn, std::span<const Message> response);

// The provider session id of the last message with an inference record,
// when that record is the named provider's.
std::optional<std::string> latest_provider_session_id(std::span<const Message> messages,
                                                      std::string_view provider_name);

// When `response` holds a tool request: drops its thinking and redacted
// thinking blocks equal to one of an earlier message of the same role.
void drop_repeated_tool_call_thinking(std::span<const Message> history, Message& response);

// Some servers number the tool calls within each reply, so a later reply
// repeats an earlier call's id. Every step tells the calls apart by id, and
// would take the repeated call for answered already and leave it unrun: it
// gets the id with "_2" (or the next number not in `taken`) appended, and
// the new id joins `taken`. A request whose id is not taken keeps it and
// joins `taken` too.
void give_repeated_tool_call_ids_their_own(std::set<std::string>& taken, Message& response);

// The last message holds a tool response and none of its tool responses
// failed.
bool ends_with_successful_tool_response(std::span<const Message> messages);

}  // namespace inference

// The material of one model call.
struct InferenceRequest {
  std::string system_prompt;
  std::vector<mcp::Tool> tools;
  // Added to this call and stored after the conversation, never emitted.
  std::vector<Message> messages;
};

template <class S>
class InferenceRequestPreparer {
 public:
  virtual ~InferenceRequestPreparer() = default;
  // A replacement session to infer on, or nothing.
  virtual base::Result<std::optional<S>> prepare_session(const S& session) = 0;
  virtual base::Result<InferenceRequest> prepare(const S& session, const Conversation& conversation,
                                                 InferenceInput input) = 0;
};

// The system prompt is the prompt parts' texts joined by blank lines (keys
// dropped); the tools pass unchanged; context parts are dropped.
template <class S>
class IdentityInferenceRequestPreparer : public InferenceRequestPreparer<S> {
 public:
  base::Result<std::optional<S>> prepare_session(const S&) override { return std::optional<S>(); }
  base::Result<InferenceRequest> prepare(const S&, const Conversation&, InferenceInput input) override {
    InferenceRequest request;
    bool first = true;
    for (auto& part : input.prompt_parts) {
      if (!first) request.system_prompt += "\n\n";
      request.system_prompt += part.second;
      first = false;
    }
    request.tools = std::move(input.tools);
    return request;
  }
};

// The span of one model call, open while the object lives.
class InferenceSpan {
 public:
  virtual ~InferenceSpan() = default;
  // One reported usage (called for every report, the last one wins).
  virtual void record_usage(const conversation::ProviderUsage&) {}
  // The failure's telemetry type, when the span declares "error.type".
  virtual void record_error_type(std::string_view) {}
};

class InferenceTelemetry {
 public:
  virtual ~InferenceTelemetry() = default;
  virtual std::unique_ptr<InferenceSpan> open_span(const provider_types::Provider&,
                                                   const provider_types::ModelConfig&) {
    return std::make_unique<InferenceSpan>();
  }
};

inline constexpr std::string_view kEmptyResponseNotice =
    "The model returned an empty response. Please resend your message to continue.";

// A provider that takes the request's messages over instead of copying
// them: the runner builds the list for the one call and has no use for it
// after, and a long session's list is costly to copy.
class TakesRequestMessages {
 public:
  virtual ~TakesRequestMessages() = default;
  // `stream`, with the messages handed over.
  virtual provider_types::ProviderResult<provider_types::MessageStream> stream_taking(
      const provider_types::ModelConfig& model_config, std::string_view system, std::vector<Message> messages,
      const std::vector<mcp::Tool>& tools, const provider_types::CancellationToken& token) const = 0;
};

// The inference step. Holds the provider, the session's model configuration
// and the request preparer for the whole turn; keeps no state between calls.
template <class S, class E>
class InferenceRunner : public Inference<S, E> {
 public:
  using typename Inference<S, E>::Result;

  InferenceRunner(std::shared_ptr<const provider_types::Provider> provider, provider_types::ModelConfig model_config,
                  std::shared_ptr<InferenceRequestPreparer<S>> preparer = nullptr,
                  std::shared_ptr<InferenceTelemetry> telemetry = nullptr)
      : provider_(std::move(provider)),
        model_config_(std::move(model_config)),
        preparer_(preparer ? std::move(preparer) : std::make_shared<IdentityInferenceRequestPreparer<S>>()),
        telemetry_(telemetry ? std::move(telemetry) : std::make_shared<InferenceTelemetry>()) {}

  std::string_view name() const override { return "llm"; }
  Result run(const S&, const Conversation&, Emitter&) override { return OperationResult<E>(); }

  bool applies(const Conversation& conversation) override;
  base::Result<std::optional<S>> prepare_session(const S& session) override {
    return preparer_->prepare_session(session);
  }
  Result infer(const S& session, const Conversation& conversation, InferenceInput input, Emitter& emitter) override;
  // A reply that was produced is kept; otherwise the open tool requests of
  // the turn are answered as cancelled.
  Result cancel(const S& session, const Conversation& conversation, OperationResult<E> result,
                Emitter& emitter) override;

  // One provider failure as the effects of an answer: the error message,
  // emitted and stored. `span`: the call's span, when one is open.
  std::vector<E> error_outcome(const provider_types::ProviderError& error, Emitter& emitter,
                               InferenceSpan* span = nullptr) const;

  const std::shared_ptr<const provider_types::Provider>& provider() const { return provider_; }
  const provider_types::ModelConfig& model_config() const { return model_config_; }
  const std::shared_ptr<InferenceRequestPreparer<S>>& preparer() const { return preparer_; }

 private:
  std::shared_ptr<const provider_types::Provider> provider_;
  provider_types::ModelConfig model_config_;
  std::shared_ptr<InferenceRequestPreparer<S>> preparer_;
  std::shared_ptr<InferenceTelemetry> telemetry_;
};

namespace detail {
inline constexpr std::string_view kInferenceTarget = "nuvex_agent::inference";
}  // namespace detail

template <class S, class E>
bool InferenceRunner<S, E>::applies(const Conversation& conversation) {
  auto kickoff = operation::kickoff_index(conversation);
  if (!kickoff) return false;
  if (operation::trailing_error(conversation)) return false;
  return inference::should_infer(conversation, conversation.size() - *kickoff);
}

template <class S, class E>
std::vector<E> InferenceRunner<S, E>::error_outcome(const provider_types::ProviderError& error, Emitter& emitter,
                                                    InferenceSpan* span) const {
  if (span) span->record_error_type(error.telemetry_type());
  base::log::write(detail::kInferenceTarget, base::log::Level::Error, "LLM provider error: " + error.display());
  std::vector<E> effects;
  effects.push_back(
      EffectTraits<E>::conversation(ConversationEffect::append(emitter.message(Message::from_provider_error(error)))));
  return effects;
}

template <class S, class E>
typename InferenceRunner<S, E>::Result InferenceRunner<S, E>::cancel(const S&, const Conversation& conversation,
                                                                     OperationResult<E> result, Emitter& emitter) {
  if (result) return result;
  const std::size_t kickoff = NUVEX_TRY(operation::kickoff_index(conversation));
  auto response =
      inference::cancellation_response(std::span<const Message>(conversation.messages()).subspan(kickoff), {});
  if (!response) return OperationResult<E>();
  StepResult<E> answer;
  answer.effects.push_back(
      EffectTraits<E>::conversation(ConversationEffect::append(emitter.message(std::move(*response)))));
  return OperationResult<E>(std::move(answer));
}

template <class S, class E>
typename InferenceRunner<S, E>::Result InferenceRunner<S, E>::infer(const S& session, const Conversation& conversation,
                                                                    InferenceInput input, Emitter& emitter) {
  using Effects = EffectTraits<E>;
  const std::size_t kickoff = NUVEX_TRY(operation::kickoff_index(conversation));
  const auto turn = std::span<const Message>(conversation.messages()).subspan(kickoff);
  if (operation::trailing_error(conversation) || !inference::should_infer(conversation, turn.size()))
    return OperationResult<E>();
  auto base_messages = inference::messages_for_provider(conversation, turn.size(), false);

  auto span = telemetry_->open_span(*provider_, model_config_);
  auto request = NUVEX_TRY(preparer_->prepare(session, conversation, std::move(input)));

  StepResult<E> answer;
  auto append = [&](Message message) {
    answer.effects.push_back(Effects::conversation(ConversationEffect::append(std::move(message))));
  };
  // The provider list is already reduced to what the model sees; the
  // preparer's messages join it reduced the same way.
  for (auto& message : request.messages) {
    for (auto& reduced : conversation::agent_visible_messages(std::span(&message, 1)))
      base_messages.push_back(std::move(reduced));
    append(std::move(message));
  }

  const base::CancellationToken& token = emitter.token();
  const std::string provider_name = provider_->get_name();
  if (auto id = inference::latest_provider_session_id(conversation.messages(), provider_name)) {
    if (auto resumed = provider_->resume(*id, token); !resumed) {
      const std::string error = resumed.error().display();
      base::log::write(detail::kInferenceTarget, base::log::Level::Warn,
                       "Could not resume provider session; continuing with a handoff",
                       {{"provider", provider_name}, {"error", error}});
    }
  }

  auto repaired = conversation::fix_conversation(Conversation(std::move(base_messages))).first;
  auto request_messages = conversation::merge_consecutive_messages_for_request(std::move(repaired).into_messages());

  const auto* taking = dynamic_cast<const TakesRequestMessages*>(provider_.get());
  auto opened = taking
                    ? taking->stream_taking(model_config_, request.system_prompt, std::move(request_messages),
                                            request.tools, token)
                    : provider_->stream(model_config_, request.system_prompt, request_messages, request.tools, token);
  if (!opened) {
    for (auto& effect : error_outcome(opened.error(), emitter, span.get())) answer.effects.push_back(std::move(effect));
    return OperationResult<E>(std::move(answer));
  }
  auto& stream = *opened;

  conversation::InferenceMetadata record;
  record.resolved_model = provider_->fetch_model_info(model_config_.model_name, token).resolved_model;
  record.provider_session_id = provider_->provider_session_id();
  record.provider = provider_->get_name();
  record.requested_model = model_config_.model_name;

  Conversation response;
  conversation::ReplyIds reply_ids;
  std::set<std::string> seen;
  std::set<std::string> taken;
  for (const auto& message : conversation.messages())
    for (auto& id : message.get_tool_request_ids()) taken.insert(std::move(id));
  std::optional<conversation::ProviderUsage> last_usage;
  std::optional<provider_types::ProviderError> stream_error;
  bool cancelled = false;
  for (;;) {
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    auto item = stream.next(token);
    // A token that fired while the item came in wins over the item.
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    if (!item) break;
    if (!*item) {
      stream_error = std::move(*item).error();
      break;
    }
    auto& [chunk, usage] = **item;
    if (usage) {
      span->record_usage(*usage);
      last_usage = std::move(*usage);
    }
    if (!chunk) continue;
    Message message = std::move(*chunk).with_inference_if_assistant(record);
    reply_ids.assign(message, conversation.messages());
    std::erase_if(message.content, [&](const conversation::MessageContentBlock& block) {
      const auto* request = block.as<conversation::ToolRequest>();
      return request && seen.contains(request->id);
    });
    for (const auto& block : message.content)
      if (const auto* request = block.as<conversation::ToolRequest>()) seen.insert(request->id);
    inference::give_repeated_tool_call_ids_their_own(taken, message);
    inference::drop_repeated_tool_call_thinking(response.messages(), message);
    if (!message.content.empty() || message.metadata.output_token_limit_reached)
      response.push(emitter.message(std::move(message)));
    else response.push(std::move(message));
  }

  if (stream_error) {
    if (last_usage) answer.effects.push_back(Effects::usage(std::move(*last_usage)));
    for (auto& message : std::move(response).into_messages()) append(std::move(message));
    for (auto& effect : error_outcome(*stream_error, emitter, span.get())) answer.effects.push_back(std::move(effect));
    return OperationResult<E>(std::move(answer));
  }

  if (last_usage) answer.effects.push_back(Effects::usage(std::move(*last_usage)));
  if (cancelled || token.is_cancelled()) {
    if (auto closing = inference::cancellation_response(turn, response.messages()))
      response.push(emitter.message(std::move(*closing)));
  }
  const auto& replies = response.messages();
  const bool empty =
      replies.empty() ||
      (std::ranges::none_of(replies, [](const Message& m) { return m.metadata.output_token_limit_reached; }) &&
       std::ranges::all_of(replies, inference::is_empty_response));
  const bool after_tool_results = inference::ends_with_successful_tool_response(conversation.messages());
  if (!cancelled && !after_tool_results && empty) {
    // The model said nothing: an error for the user, so a headless run ends
    // in error, and nothing the model is sent back as its own answer.
    append(emitter.message(Message::assistant().with_error(std::string(kEmptyResponseNotice))));
    answer.done = true;
  } else if (after_tool_results && empty) {
    // Stored hidden from the user, so the next step sees the model's turn
    // as taken and does not ask it again.
    Message hidden = replies.empty() ? Message::assistant() : std::move(response.messages().back());
    hidden.content.clear();
    hidden.metadata.user_visible = false;
    hidden.metadata.agent_visible = true;
    append(emitter.message(std::move(hidden)));
  } else {
    for (auto& message : std::move(response).into_messages()) append(std::move(message));
  }
  return OperationResult<E>(std::move(answer));
}

}  // namespace nuvex::agent_engine
