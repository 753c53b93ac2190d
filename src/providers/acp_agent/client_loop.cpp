#include "providers/acp_agent/client_loop.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "acp_sdk/errors.hpp"
#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "providers/acp_agent/requests.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers::acp_agent {

namespace {

constexpr std::string_view kTarget = "nuvex::acp::provider";
constexpr std::string_view kStderrTarget = "nuvex::acp::child::stderr";

bool finished(acp_sdk::ToolCallStatus status) {
  return status == acp_sdk::ToolCallStatus::Completed || status == acp_sdk::ToolCallStatus::Failed;
}

// JSON-RPC lines over the agent's pipes.
class ChildTransport final : public jsonrpc::Transport {
 public:
  explicit ChildTransport(std::shared_ptr<cli::CliChild> child) : child_(std::move(child)) {}

  base::Result<std::optional<jsonrpc::Received>> receive() override {
    for (;;) {
      auto line = child_->next_line(stop_);
      if (!line) {
        if (line.error().stop == cli::ReadStop::Cancelled) return std::optional<jsonrpc::Received>();
        return base::fail(line.error().message);
      }
      if (!*line) return std::optional<jsonrpc::Received>();
      if ((*line)->empty()) continue;
      return std::optional<jsonrpc::Received>(std::string(**line));
    }
  }

  // The caller's token bounds both the wait behind another sender (one held
  // by an agent that stopped reading) and the write itself; a message cut
  // half-way ends the connection, as it would garble what follows.
  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    {
      std::unique_lock lk(send_mu_);
      if (sending_ && !base::cancellable_wait(lk, send_free_, token, {}, [&] { return !sending_; }))
        return std::unexpected(base::Error::of(jsonrpc::WriteCancelled{false}, "write cancelled"));
      sending_ = true;
    }
    std::string framed;
    framed.reserve(message.size() + 1);
    framed.append(message).push_back('\n');
    const base::CancellationToken write = stop_.child_token();
    base::Result<void> written;
    {
      auto tied = token.on_cancel([write] { write.cancel(); });
      written = child_->write(framed, write);
    }
    {
      std::lock_guard lk(send_mu_);
      sending_ = false;
    }
    send_free_.notify_all();
    if (!written) {
      if (const auto* cut = written.error().find<jsonrpc::WriteCancelled>(); cut && cut->partial) close();
    }
    return written;
  }

  void close() override {
    stop_.cancel();
    // A write under way ends on `stop_`; the input is closed after it.
    std::unique_lock lk(send_mu_);
    send_free_.wait(lk, [&] { return !sending_; });
    child_->close_stdin();
  }

 private:
  std::shared_ptr<cli::CliChild> child_;
  std::mutex send_mu_;
  std::condition_variable send_free_;
  bool sending_ = false;
  base::CancellationToken stop_;
};

class AgentClient final : public acp_sdk::Client {
 public:
  AgentClient(std::shared_ptr<LoopShared> shared,
              std::function<void(const acp_sdk::SessionNotification&)> observer)
      : shared_(std::move(shared)), observer_(std::move(observer)) {}

  // While the agent's message is handled the agent waits on this side.
  base::Expected<base::Json, jsonrpc::ErrorObject> handle_request(std::string_view method, const base::Json& params,
                                                                  const base::CancellationToken& token) override {
    AgentHearing::Scope heard(shared_->hearing);
    return acp_sdk::Client::handle_request(method, params, token);
  }
  void handle_notification(std::string_view method, const base::Json& params) override {
    AgentHearing::Scope heard(shared_->hearing);
    acp_sdk::Client::handle_notification(method, params);
  }

  void session_update(const acp_sdk::SessionNotification& notification) override {
    if (auto current = shared_->current_session(); current && *current != notification.session_id) return;
    if (observer_) observer_(notification);
    std::visit(base::Overloaded{
                   [&](const acp_sdk::CurrentModeUpdate& u) { reported_mode(u.current_mode_id); },
                   [&](const acp_sdk::ConfigOptionUpdate& u) {
                     shared_->effort_state.publish(u.config_options);
                     for (const auto& option : u.config_options) {
                       if (option.category != "mode") continue;
                       if (const auto* select = std::get_if<acp_sdk::SessionConfigSelect>(&option.kind))
                         reported_mode(select->current_value);
                     }
                   },
                   [&](const acp_sdk::UsageUpdate& u) { shared_->reported_context_limit.store(u.size); },
                   [](const auto&) {},
               },
               notification.update);

    std::optional<base::Sender<AcpUpdate>> updates;
    {
      std::lock_guard lk(shared_->updates_lock);
      updates = shared_->updates;
    }
    if (!updates) return;
    // Waits for room: a tool result or the text must not be lost while the
    // turn waits on the user. The stream's end closes the channel, which
    // ends the wait.
    const auto forward = [&](AcpUpdate update) { (void)updates->send(std::move(update)); };
    std::visit(base::Overloaded{
                   [&](const acp_sdk::AgentMessageChunk& c) {
                     if (const auto* text = std::get_if<acp_sdk::TextContent>(&c.content))
                       forward({AcpUpdate::Text{*text}});
                   },
                   [&](const acp_sdk::AgentThoughtChunk& c) {
                     if (const auto* text = std::get_if<acp_sdk::TextContent>(&c.content))
                       forward({AcpUpdate::Thought{text->text}});
                   },
                   [&](const acp_sdk::ToolCallStart& call) {
                     auto complete = accumulate(call.tool_call_id, call.raw_output, &call.content, call.status);
                     forward({AcpUpdate::ToolCallStart{call.tool_call_id, call.title, call.kind, call.raw_input}});
                     if (complete) forward({std::move(*complete)});
                   },
                   [&](const acp_sdk::ToolCallUpdate& update) {
                     auto complete = accumulate(update.tool_call_id, update.raw_output,
                                                update.content ? &*update.content : nullptr, update.status);
                     if (complete) forward({std::move(*complete)});
                   },
                   [](const auto&) {},
               },
               notification.update);
  }

  base::Expected<acp_sdk::RequestPermissionResponse, jsonrpc::ErrorObject> request_permission(
      const acp_sdk::RequestPermissionRequest& request) override {
    // Only the session this provider serves may ask; anything else is
    // refused without asking the user.
    if (auto current = shared_->current_session(); current && *current != request.session_id)
      return acp_sdk::RequestPermissionResponse{acp_sdk::PermissionCancelled{}, std::nullopt};
    std::optional<base::Sender<AcpUpdate>> updates;
    {
      std::lock_guard lk(shared_->updates_lock);
      updates = shared_->updates;
    }
    if (!updates || updates->is_closed()) return std::unexpected(acp_sdk::internal_error());
    auto [tx, rx] = base::oneshot<acp_sdk::RequestPermissionResponse>();
    auto sender = std::make_shared<base::OneshotSender<acp_sdk::RequestPermissionResponse>>(std::move(tx));
    if (!updates->send({AcpUpdate::PermissionRequest{request, std::move(sender)}}))
      return std::unexpected(acp_sdk::internal_error());
    updates.reset();
    auto answer = rx.recv();
    if (!answer) return acp_sdk::RequestPermissionResponse{acp_sdk::PermissionCancelled{}, std::nullopt};
    return std::move(*answer);
  }

 private:
  void reported_mode(const std::string& agent_mode_id) {
    std::lock_guard lk(shared_->mode_lock);
    auto mode = resolve_mode(shared_->reverse_mapping, agent_mode_id, shared_->nuvex_mode);
    if (!mode) return;
    const bool requested = shared_->requested_mode == *mode;
    if (!requested && is_looser(*mode, shared_->nuvex_mode)) {
      const auto session_mode = conversation::to_string(shared_->nuvex_mode);
      base::log::write(kTarget, base::log::Level::Warn,
                       fmt::format("ACP agent reported mode '{}', looser than the session's {}; keeping {}",
                                   agent_mode_id, session_mode, session_mode));
      shared_->mode_drifted.store(true);
      return;
    }
    shared_->nuvex_mode = *mode;
  }

  std::optional<AcpUpdate::ToolCallComplete> accumulate(const std::string& id, const std::optional<base::Json>& raw_output,
                                                        const std::vector<acp_sdk::ToolCallContent>* content,
                                                        std::optional<acp_sdk::ToolCallStatus> status) {
    std::lock_guard lk(shared_->tool_calls_lock);
    auto& entry = shared_->tool_calls[id];
    if (raw_output) entry.raw_output = raw_output;
    if (content) entry.content.insert(entry.content.end(), content->begin(), content->end());
    if (!status || !finished(*status)) return std::nullopt;
    AcpUpdate::ToolCallComplete complete{id, std::nullopt, std::move(entry.raw_output),
                                         *status == acp_sdk::ToolCallStatus::Failed};
    if (!entry.content.empty()) complete.content = std::move(entry.content);
    shared_->tool_calls.erase(id);
    return complete;
  }

  std::shared_ptr<LoopShared> shared_;
  std::function<void(const acp_sdk::SessionNotification&)> observer_;
};

}  // namespace

StderrLines::StderrLines(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) { buffer_.reserve(256); }

void StderrLines::feed(std::string_view piece) {
  if (piece.empty()) {
    emit_line();
    return;
  }
  for (const char c : piece) {
    if (c == '\n') {
      emit_line();
      continue;
    }
    buffer_.push_back(c);
    if (buffer_.size() >= kMaxLine) emit_line();
  }
}

void StderrLines::emit_line() {
  if (buffer_.empty()) return;
  std::string_view line(buffer_);
  if (line.back() == '\r') line.remove_suffix(1);
  emit_(base::to_valid_utf8(line));
  buffer_.clear();
}

void log_stderr_line(std::string_view line) { base::log::write(kStderrTarget, base::log::Level::Info, line); }

base::Result<AgentLink> start_agent_program(const AcpProviderConfig& config) {
  auto lines = std::make_shared<StderrLines>(log_stderr_line);
  cli::CliChildSpec spec{.program = config.command,
                         .args = config.args,
                         .env_set = config.env,
                         .pipe_stdin = true,
                         .output_limit = std::nullopt,
                         .on_stderr = [lines](std::string_view piece) { lines->feed(piece); },
                         // Between prompts, or while a question waits on the
                         // user, the agent rightly says nothing; a prompt is
                         // bounded by the loop.
                         .silence = std::nullopt};
  auto spawned = cli::CliChild::spawn(spec);
  if (!spawned) return std::unexpected(std::move(spawned).error().context("failed to spawn ACP process"));
  auto child = std::make_shared<cli::CliChild>(std::move(*spawned));
  return AgentLink{std::make_unique<ChildTransport>(child),
                   [child] {
                     child->kill();
                     (void)child->wait({}, base::deadline_after(std::chrono::seconds(5)));
                   },
                   [child](std::chrono::milliseconds look_every) { return child->last_sign_of_life(look_every); }};
}

void run_client_loop(AcpProviderConfig config, AgentStarter start, std::shared_ptr<LoopShared> shared,
                     base::Receiver<ClientRequest> requests,
                     base::OneshotSender<base::Result<acp_sdk::InitializeResponse>> initialized) {
  auto link = start(config);
  if (!link) {
    auto error = std::move(link).error();
    base::log::write(kTarget, base::log::Level::Error, "failed to spawn ACP process: " + error.full_message());
    (void)initialized.send(std::unexpected(std::move(error)));
    return;
  }
  shared->hearing.also_heed(std::move(link->other_signs));
  auto client = std::make_shared<AgentClient>(shared, config.notification_observer);
  auto connection = std::make_shared<acp_sdk::ClientSideConnection>(std::move(link->transport), client);
  {
    std::lock_guard lk(shared->connection_lock);
    shared->connection = connection;
  }
  auto result = handle_requests(*connection, config, *shared, std::move(requests), std::move(initialized));
  connection->close();
  connection.reset();
  if (link->stop) link->stop();
  if (result) {
    base::log::write(kTarget, base::log::Level::Debug, "ACP protocol loop exited cleanly");
  } else {
    base::log::write(kTarget, base::log::Level::Error, "ACP protocol loop error",
                     {{"error", result.error().full_message()}});
  }
}

}  // namespace nuvex::providers::acp_agent
