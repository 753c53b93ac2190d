#pragma once

// The operation framework of the state-machine turn engine. A turn is a run
// of steps over the stored session: each step offers the freshly loaded
// session to an ordered list of operations, the first one that answers
// describes the changes it wants as effects, and a handler stores them.
// Operations never write the store themselves.
//
// Everything is generic over the session type S and the effect type E; the
// product instantiates it once. S and E are described to the framework
// through `SessionTraits<S>` and `EffectTraits<E>` (specialise both).
//
// Calls that the turn waits on are plain blocking functions; operations run
// strictly one after another on the driver's thread.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/fix.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"

namespace nuvex::agent_engine {

using conversation::Conversation;
using conversation::Message;

// How the framework reads a session. A specialisation provides:
//   static const std::string& id(const S&);
//   static const conversation::Conversation* conversation(const S&);  // null: none loaded
//   static std::optional<std::string> recipe_title(const S&);         // for telemetry
template <class S>
struct SessionTraits;

// A change of the stored conversation.
struct ConversationEffect {
  // Adds one message at the end.
  struct Append {
    Message message;
    bool operator==(const Append&) const = default;
  };
  // Replaces the whole stored conversation.
  struct Replace {
    std::vector<Message> messages;
    bool operator==(const Replace&) const = default;
  };
  // Merges `meta` (an object) into the `_meta` of the stored tool request
  // with that id.
  struct ToolRequestMeta {
    std::string tool_request_id;
    base::Json meta;
    bool operator==(const ToolRequestMeta&) const = default;
  };
  // Sets both visibility flags of the stored message with that id.
  struct Visibility {
    std::string message_id;
    bool user_visible = true;
    bool agent_visible = true;
    bool operator==(const Visibility&) const = default;
  };

  std::variant<Append, Replace, ToolRequestMeta, Visibility> value;

  template <class T>
  requires std::is_constructible_v<decltype(value), T&&> ConversationEffect(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  static ConversationEffect append(Message message) { return Append{std::move(message)}; }
  static ConversationEffect replace(std::vector<Message> messages) { return Replace{std::move(messages)}; }

  // Every carried message without an id gets "msg_" + a random UUID v4;
  // messages with an id keep it.
  void ensure_message_ids();

  bool operator==(const ConversationEffect&) const = default;
};

// How the framework builds and reads an effect. A specialisation provides:
//   static E conversation(ConversationEffect);
//   static E usage(conversation::ProviderUsage);       // one model call's usage
//   static void ensure_message_ids(E&);
//   static const conversation::Usage* usage_of(const E&);  // counts added to the turn's total
template <class E>
struct EffectTraits;

// One step's answer. `operation` is left empty by operations; the driver sets
// it to the answering entry's name. `done` ends the turn after the effects
// are applied.
template <class E>
struct StepResult {
  std::vector<E> effects;
  std::string operation;
  bool done = false;
};

// Nothing: the operation passes and the next entry is asked.
template <class E>
using OperationResult = std::optional<StepResult<E>>;

using PromptPart = std::pair<std::string, std::string>;

// What the operations contribute to one inference, in list order. No two
// tools share a name (`machine::add_tools_to_inference_input`).
struct InferenceInput {
  std::vector<mcp::Tool> tools;
  std::vector<PromptPart> prompt_parts;
  std::vector<std::string> moim_parts;
};

// One operation of a state machine's list, held as a shared handle (one
// operation may sit in several lists). Members other than `name` and the
// note pair may block; each returns an error value rather than throwing.
template <class S, class E>
class Operation {
 public:
  using Session = S;
  using Effect = E;
  using Result = base::Result<OperationResult<E>>;

  virtual ~Operation() = default;

  // A fixed name; it keys this operation's notes in message metadata.
  virtual std::string_view name() const = 0;

  // This operation's note `key` on the message.
  virtual void set_message_meta(Message& message, std::string_view key, base::Json value) const {
    message.metadata.set_operation_note(name(), key, std::move(value));
  }
  virtual std::optional<base::Json> message_meta(const Message& message, std::string_view key) const {
    if (const auto* note = message.metadata.operation_note(name(), key)) return *note;
    return std::nullopt;
  }

  // Asked when the turn's token has fired, with what `run` returned in this
  // step (nothing when it did not run). Keeps that result by default.
  virtual Result cancel(const S&, const Conversation&, OperationResult<E> result, Emitter&) { return result; }
  // A slash command (name without "/", then the argument text).
  virtual Result run_command(std::string_view /*command*/, std::string_view /*args*/, const S&, const Conversation&,
                             Emitter&) {
    return OperationResult<E>();
  }
  virtual base::Result<std::vector<mcp::Tool>> inference_tools(const S&) { return std::vector<mcp::Tool>(); }
  virtual base::Result<std::vector<PromptPart>> prompt_parts(const S&, const Conversation&) {
    return std::vector<PromptPart>();
  }
  virtual base::Result<std::vector<std::string>> moim_parts(const S&, const Conversation&) {
    return std::vector<std::string>();
  }

  // This operation's decision for the step.
  virtual Result run(const S& session, const Conversation& conversation, Emitter& emitter) = 0;
};

// The inference step: the last entry of a list, the one that calls the model.
template <class S, class E>
class Inference : public Operation<S, E> {
 public:
  using typename Operation<S, E>::Result;

  // Whether a model call is due for this conversation.
  virtual bool applies(const Conversation& conversation) = 0;
  // A changed copy of the session to infer on; nothing keeps the loaded one.
  virtual base::Result<std::optional<S>> prepare_session(const S& session) = 0;
  virtual Result infer(const S& session, const Conversation& conversation, InferenceInput input, Emitter& emitter) = 0;
};

// One entry of the list.
template <class S, class E>
class Step {
 public:
  static Step operation(std::shared_ptr<Operation<S, E>> op) { return Step(std::move(op), nullptr); }
  static Step inference(std::shared_ptr<Inference<S, E>> inf) {
    auto* raw = inf.get();
    return Step(std::shared_ptr<Operation<S, E>>(std::move(inf), raw), raw);
  }

  // Either kind as an operation.
  Operation<S, E>& as_operation() const { return *op_; }
  const std::shared_ptr<Operation<S, E>>& handle() const { return op_; }
  // Null for an operation entry.
  Inference<S, E>* as_inference() const { return inference_; }
  bool is_inference() const { return inference_ != nullptr; }

 private:
  Step(std::shared_ptr<Operation<S, E>> op, Inference<S, E>* inference) : op_(std::move(op)), inference_(inference) {}

  std::shared_ptr<Operation<S, E>> op_;
  Inference<S, E>* inference_;  // into `op_` when set
};

// Reads the session (with its conversation) the turn works on.
template <class S>
class SessionLoader {
 public:
  virtual ~SessionLoader() = default;
  virtual base::Result<S> load(std::string_view session_id) = 0;
};

// Stores a step's effects in order; emits the matching events only after
// all of them are stored.
template <class S, class E>
class EffectHandler {
 public:
  virtual ~EffectHandler() = default;
  virtual base::Result<void> apply_effects(const S& session, std::vector<E>& effects, Emitter& emitter) = 0;
  // Called once a run's steps are over, also after a failed one: a handler
  // that holds effects back for a later write of the run stores them now.
  virtual base::Result<void> finish(std::string_view /*session_id*/) { return {}; }
};

// The readings of a stored conversation that every operation shares.
namespace operation {

// The key of the note an operation sets (true, under its own name) on a user
// message it appends to keep the current turn going, a reminder say: the
// message is no kickoff, so the turn, and its count of the model's answers,
// runs on across it however often it is sent.
inline constexpr std::string_view CONTINUES_TURN_NOTE = "continues_turn";
// Whether any operation noted `message` so.
bool continues_turn(const Message& message);

// The current turn: from its kickoff to the end. The kickoff is the last user
// message that is shown to the user and answers nothing: it carries no tool
// response and no answer to a tool confirmation (an answer belongs to the
// turn that asked), and no operation appended it to continue the turn.
// Errors: "state machine conversation has no kickoff message".
base::Result<std::vector<Message>> messages_since_kickoff(const Conversation& conversation);
// The same turn without a copy: a view into the conversation, valid while it
// is not changed.
base::Result<std::span<const Message>> turn_since_kickoff(const Conversation& conversation);
// Where the kickoff sits in the conversation; the same error.
base::Result<std::size_t> kickoff_index(const Conversation& conversation);

// The effective role of the last message (user, assistant, or tool for a
// user message carrying a tool response). Errors: "cannot determine the role
// of an empty conversation".
base::Result<conversation::EffectiveRole> last_effective_role(std::span<const Message> messages);

// The error kind the last message carries; none for an empty conversation.
std::optional<conversation::MessageErrorKind> trailing_error(const Conversation& conversation);

// The last message is an assistant message without an error, a tool request
// or an action request. False for an empty list.
bool ends_turn(std::span<const Message> messages);

}  // namespace operation

}  // namespace nuvex::agent_engine
