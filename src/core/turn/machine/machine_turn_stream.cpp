#include "core/turn/machine/machine_turn_stream.hpp"

#include <utility>
#include <variant>

namespace nuvex::turn::machine {

namespace {

using turn_types::AgentEventStream;
using TurnItem = base::Result<turn_types::AgentEvent>;

constexpr std::string_view TURN_CANCELLED = "state-machine turn cancelled";

class TurnLoop {
 public:
  TurnLoop(RunStarter start_run, std::shared_ptr<agents::SessionToolConfirmationState> confirmations,
           base::CancellationToken token, agents::ActiveTurnGuard guard, std::optional<AgentEventStream> first,
           bool questions_waiting)
      : start_run_(std::move(start_run)),
        confirmations_(std::move(confirmations)),
        token_(std::move(token)),
        guard_(std::move(guard)),
        run_(std::move(first)),
        registered_(questions_waiting) {}

  std::optional<TurnItem> next(const base::CancellationToken& poll) {
    while (!ended_) {
      if (run_) {
        auto item = run_->next(poll);
        if (!item) {
          // The consumer stopped this pull; the run goes on at the next one.
          if (poll.is_cancelled()) return std::nullopt;
          run_.reset();
          if (!registered_) {
            confirmations_->clear_confirmations();
            end();
          }
          continue;
        }
        if (!*item) {
          end();
          return item;
        }
        if (const auto* event = std::get_if<turn_types::MessageEvent>(&**item)) {
          // Registered before the consumer sees the question, so an answer
          // given at once finds it.
          for (const auto& id : tool_confirmation_request_ids(event->message)) {
            confirmations_->register_request(id);
            registered_ = true;
          }
        }
        return item;
      }

      // Whichever fires first, the turn's token or the consumer's.
      const base::CancellationToken wait = token_.child_token();
      const auto link = poll.on_cancel([wait] { wait.cancel(); });
      auto decided = confirmations_->wait_for_all_confirmation_answers(wait);
      if (!decided) {
        if (!token_.is_cancelled()) return std::nullopt;
        end();
        return TurnItem(std::unexpected(base::cancelled_error(std::string(TURN_CANCELLED))));
      }
      if (!*decided) {
        confirmations_->clear_confirmations();
        end();
        continue;
      }
      auto run = start_run_();
      if (!run) {
        end();
        return TurnItem(std::unexpected(std::move(run).error()));
      }
      run_.emplace(std::move(*run));
      registered_ = false;
    }
    return std::nullopt;
  }

 private:
  void end() {
    ended_ = true;
    run_.reset();
    guard_.reset();
  }

  RunStarter start_run_;
  std::shared_ptr<agents::SessionToolConfirmationState> confirmations_;
  base::CancellationToken token_;
  std::optional<agents::ActiveTurnGuard> guard_;
  std::optional<AgentEventStream> run_;
  // Questions the turn waits for after the current run: those the run asked,
  // or those a resumed turn found waiting.
  bool registered_ = false;
  bool ended_ = false;
};

}  // namespace

std::vector<std::string> tool_confirmation_request_ids(const conversation::Message& message) {
  std::vector<std::string> ids;
  for (const auto& block : message.content) {
    if (const auto* action = block.as<conversation::ActionRequired>())
      if (const auto* asked = std::get_if<conversation::ToolConfirmationAction>(&action->data))
        ids.push_back(asked->id);
  }
  return ids;
}

namespace {

AgentEventStream turn_loop_stream(RunStarter start_run,
                                  std::shared_ptr<agents::SessionToolConfirmationState> confirmations,
                                  base::CancellationToken token, agents::ActiveTurnGuard guard,
                                  std::optional<AgentEventStream> first, bool questions_waiting) {
  auto loop = std::make_shared<TurnLoop>(std::move(start_run), std::move(confirmations), std::move(token),
                                         std::move(guard), std::move(first), questions_waiting);
  return AgentEventStream([loop](const base::CancellationToken& poll) { return loop->next(poll); });
}

}  // namespace

AgentEventStream turn_stream(RunStarter start_run, std::shared_ptr<agents::SessionToolConfirmationState> confirmations,
                             base::CancellationToken token, agents::ActiveTurnGuard guard,
                             std::optional<AgentEventStream> first) {
  return turn_loop_stream(std::move(start_run), std::move(confirmations), std::move(token), std::move(guard),
                          std::move(first), false);
}

AgentEventStream resume_stream(RunStarter start_run,
                               std::shared_ptr<agents::SessionToolConfirmationState> confirmations,
                               base::CancellationToken token, agents::ActiveTurnGuard guard, bool run_now,
                               bool questions_waiting) {
  struct Pending {
    RunStarter start_run;
    std::shared_ptr<agents::SessionToolConfirmationState> confirmations;
    base::CancellationToken token;
    std::optional<agents::ActiveTurnGuard> guard;
    bool run_now;
    bool questions_waiting;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(start_run), std::move(confirmations), std::move(token),
                                                   std::move(guard), run_now, questions_waiting});
  std::optional<AgentEventStream> turn;
  return AgentEventStream(
      [pending, turn = std::move(turn)](const base::CancellationToken& poll) mutable -> std::optional<TurnItem> {
        if (!turn) {
          if (!pending->guard) return std::nullopt;
          std::optional<AgentEventStream> first;
          if (pending->run_now) {
            auto run = pending->start_run();
            if (!run) {
              pending->guard.reset();
              return TurnItem(std::unexpected(std::move(run).error()));
            }
            first.emplace(std::move(*run));
          }
          turn.emplace(turn_loop_stream(pending->start_run, pending->confirmations, pending->token,
                                        std::move(*pending->guard), std::move(first), pending->questions_waiting));
          pending->guard.reset();
        }
        return turn->next(poll);
      });
}

}  // namespace nuvex::turn::machine
