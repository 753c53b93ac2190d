#include "core/turn/machine/foreground_subagent.hpp"

#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "core/agents/final_output_tool.hpp"
#include "core/turn/machine/tool_confirmation.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::turn::machine {

using conversation::Message;

namespace ops_foreground_subagent {

std::string readable_output(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (parsed && parsed->is_object()) {
    const auto summary = parsed->find("summary");
    if (summary != parsed->end() && summary->is_string()) return summary->get<std::string>();
  }
  return std::string(text);
}

namespace {

Message user_notice(std::string text) {
  return Message::assistant().with_system_notification(conversation::SystemNotificationType::InlineMessage,
                                                       std::move(text));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

SubagentResult subagent_result_message(const std::string& id, const SubagentOutcome& outcome, bool several) {
  std::string shown;
  std::string given;
  if (!outcome) {
    shown = "Subagent " + id + " failed: " + first_line(outcome.error());
    given = "Subagent " + id + " failed: " + outcome.error();
  } else {
    shown = several ? "Subagent " + id + " completed\n\n" + readable_output(*outcome) : "Subagent " + id + " completed";
    given = "Subagent " + id + " completed: " + *outcome;
  }
  Message for_model = Message::user().with_text(given);
  for_model.metadata.user_visible = false;
  for_model.metadata.agent_visible = true;
  for_model.metadata.set_operation_note(FOREGROUND_SUBAGENT_OPERATION, "delivered", base::Json(id));
  return {user_notice(std::move(shown)), std::move(for_model)};
}

Message running_notice(const std::string& id, const session::Session& subagent) {
  return user_notice(running_notice_text(id, subagent));
}

std::string running_notice_text(const std::string& id, const session::Session& subagent) {
  std::string text = "Running subagent " + id;
  if (!subagent.recipe || !subagent.recipe->is_object()) return text;
  const auto prompt = subagent.recipe->find("prompt");
  if (prompt == subagent.recipe->end() || !prompt->is_string()) return text;
  std::istringstream words(prompt->get<std::string>());
  std::string joined;
  for (std::string word; words >> word;) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return text + " (" + conversation::safe_truncate(joined, 160) + ")";
}

}  // namespace ops_foreground_subagent

RunningSubagents::RunningSubagents() : RunningSubagents(base::unbounded_channel<Finished>()) {}

RunningSubagents::RunningSubagents(base::Channel<Finished> channel)
    : tx_(std::move(channel.sender)), rx_(std::move(channel.receiver)) {}

RunningSubagents::~RunningSubagents() { join_all(); }

bool RunningSubagents::runs(std::string_view subagent_id) const {
  for (const auto& [task, id] : ids_)
    if (id == subagent_id) return true;
  return false;
}

void RunningSubagents::start(std::string subagent_id, std::function<SubagentOutcome()> task) {
  const std::uint64_t task_id = next_task_++;
  ids_.emplace(task_id, std::move(subagent_id));
  tasks_.emplace(task_id, base::spawn([task = std::move(task), tx = tx_, task_id]() mutable {
                   SubagentOutcome outcome = std::unexpected(std::string("the subagent task ended abnormally"));
                   try {
                     outcome = task();
                   } catch (const std::exception& e) {
                     outcome = std::unexpected(std::string(e.what()));
                   } catch (...) {}
                   (void)tx.send(Finished{task_id, std::move(outcome)});
                 }));
}

std::optional<RunningSubagents::Finished> RunningSubagents::next(const base::CancellationToken& token) {
  auto finished = rx_.recv(token);
  if (!finished) return std::nullopt;
  return std::move(*finished);
}

std::optional<std::string> RunningSubagents::take(std::uint64_t task_id) {
  if (auto task = tasks_.find(task_id); task != tasks_.end()) {
    task->second.join();  // it has sent its outcome; only its return is left
    tasks_.erase(task);
  }
  auto it = ids_.find(task_id);
  if (it == ids_.end()) return std::nullopt;
  std::string id = std::move(it->second);
  ids_.erase(it);
  return id;
}

void RunningSubagents::join_all() {
  for (auto& [task_id, handle] : tasks_) handle.join();
  tasks_.clear();
  ids_.clear();
  while (rx_.try_recv()) {}
}

ForegroundSubagentOperation::ForegroundSubagentOperation(std::shared_ptr<session::SessionManager> sessions,
                                                         std::optional<bool> mcp_apps_enabled,
                                                         base::CancellationToken token, Runner runner)
    : sessions_(std::move(sessions)),
      mcp_apps_enabled_(mcp_apps_enabled),
      token_(std::move(token)),
      runs_token_(token_.child_token()),
      runner_(std::move(runner)) {
  if (!runner_) {
    runner_ = [sessions = sessions_, flag = mcp_apps_enabled_](session::Session subagent,
                                                               base::CancellationToken token) {
      return turn::ForegroundSubagentRunner(sessions, flag, std::move(subagent), std::move(token)).run();
    };
  }
}

ForegroundSubagentOperation::~ForegroundSubagentOperation() {
  std::lock_guard lock(running_mu_);
  if (running_.empty()) return;
  runs_token_.cancel();
  running_.join_all();
}

NuvexStepResult ForegroundSubagentOperation::deliver(const std::string& id, const SubagentOutcome& outcome,
                                                     bool several, agent_engine::Emitter& emitter) const {
  if (token_.is_cancelled()) return NuvexStepResult{.effects = {}, .operation = {}, .done = true};
  auto result = ops_foreground_subagent::subagent_result_message(id, outcome, several);
  (void)emitter.message(std::move(result.notice));
  return NuvexStepResult{.effects = {agent_engine::ConversationEffect::append(std::move(result.for_model))},
                         .operation = {},
                         .done = false};
}

ForegroundSubagentOperation::Result ForegroundSubagentOperation::run(const session::Session& session,
                                                                     const conversation::Conversation& conversation,
                                                                     agent_engine::Emitter& emitter) {
  if (session.session_type == session::SessionType::SubAgent) return NuvexOperationResult();
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  if (awaits_tool_responses(turn)) return NuvexOperationResult();
  const auto pending = ops_foreground_subagent::pending_subagents(conversation.messages());
  if (pending.empty()) return NuvexOperationResult();
  const bool several = pending.size() > 1;

  std::lock_guard lock(running_mu_);
  for (const auto& id : pending) {
    if (running_.runs(id)) continue;
    std::optional<SubagentOutcome> immediate;
    auto loaded = sessions_->get_session(id, true, {});
    if (!loaded) {
      immediate = std::unexpected(loaded.error().message());
    } else if (loaded->parent_session_id != session.id) {
      immediate = std::unexpected(std::string("it does not belong to this session"));
    } else if (auto output = agents::FinalOutputTool::successful_output(
                   loaded->conversation ? loaded->conversation->messages() : std::vector<Message>{})) {
      immediate = std::move(*output);
    }
    if (immediate) return deliver(id, *immediate, several, emitter);

    (void)emitter.message(ops_foreground_subagent::running_notice(id, *loaded));
    running_.start(id, [runner = runner_, subagent = std::move(*loaded), token = runs_token_]() mutable {
      return runner(std::move(subagent), std::move(token));
    });
  }

  // Every pending subagent runs now: the first to finish, or the cancel.
  if (running_.empty()) return base::fail("No foreground subagent is running");
  auto finished = running_.next(token_);
  if (!finished) {
    running_.join_all();
    return NuvexStepResult{.effects = {}, .operation = {}, .done = true};
  }
  auto id = running_.take(finished->task_id);
  if (!id) return base::fail("Unknown foreground subagent task " + std::to_string(finished->task_id));
  return deliver(*id, finished->outcome, several, emitter);
}

}  // namespace nuvex::turn::machine
