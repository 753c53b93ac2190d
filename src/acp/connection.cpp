#include "acp/connection.hpp"

#include <utility>

#include "acp/client_capabilities.hpp"
#include "acp/session_extensions.hpp"
#include "acp/session_names.hpp"
#include "base/task_pool.hpp"

namespace nuvex::acp {

namespace {

// A `_meta` that does not read as the capability record counts as none.
std::optional<NuvexClientCapabilities> read_client_capabilities(const acp_sdk::ClientCapabilities& caps) {
  if (!caps.meta || !caps.meta->is_object()) return std::nullopt;
  base::Json copy = *caps.meta;
  auto meta = from_json(copy, base::Tag<ClientCapabilitiesMeta>{});
  if (!meta) return std::nullopt;
  return std::move(meta->nuvex);
}

bool is_true(const std::optional<bool>& flag) { return flag.value_or(false); }

}  // namespace

Connection::Connection() : Connection(base::unbounded_channel<std::string>()) {}

Connection::Connection(base::Channel<std::string> thinking_effort_queue)
    : thinking_effort_sender_(std::move(thinking_effort_queue.sender)),
      thinking_effort_updates_(std::move(thinking_effort_queue.receiver)) {}

Connection::~Connection() = default;

void Connection::remember_client_connection(const acp_sdk::ClientConnection& connection) {
  client_connection_.set(connection);
}

void Connection::record_client_declarations(const acp_sdk::InitializeRequest& request) {
  const auto& caps = request.client_capabilities;
  client_fs_capabilities_.set(caps.fs);
  client_terminal_.set(caps.terminal);

  const auto nuvex_caps = read_client_capabilities(caps);
  client_mcp_host_info_.set(extract_client_mcp_host_info(request, nuvex_caps));
  custom_notifications_.set(nuvex_caps && is_true(nuvex_caps->custom_notifications));
  recipe_parameter_requests_.set(nuvex_caps && is_true(nuvex_caps->recipe_parameter_requests));
  tool_call_label_enrichment_.set(nuvex_caps && is_true(nuvex_caps->tool_call_label_enrichment));

  client_form_elicitation_.set(caps.elicitation && caps.elicitation->form.has_value());
  bool login_shell = false;
  if (request.meta && request.meta->is_object()) {
    auto it = request.meta->find("nuvex/useLoginShellPath");
    login_shell = it != request.meta->end() && it->is_boolean() && it->get<bool>();
  }
  use_login_shell_path_.set(login_shell);
}

void Connection::set_thinking_effort_forward(ThinkingEffortForward forward) {
  std::lock_guard lock(thinking_effort_mu_);
  thinking_effort_forward_ = std::move(forward);
}

void Connection::start_thinking_effort_update_forwarder(const acp_sdk::ClientConnection& connection) {
  std::lock_guard lock(thinking_effort_mu_);
  if (thinking_effort_connection_) return;
  thinking_effort_connection_ = connection;
  start_thinking_effort_forwarder_locked();
}

void Connection::note_thinking_effort_subscription() {
  std::lock_guard lock(thinking_effort_mu_);
  thinking_effort_subscribed_ = true;
  start_thinking_effort_forwarder_locked();
}

void Connection::start_thinking_effort_forwarder_locked() {
  if (!thinking_effort_subscribed_ || !thinking_effort_connection_ || !thinking_effort_updates_ ||
      !thinking_effort_forward_)
    return;
  auto receiver = std::move(*thinking_effort_updates_);
  thinking_effort_updates_.reset();
  // An independent task: it ends when the queue closes (this connection,
  // which holds a sender, is gone and so are the subscriptions) or when
  // there is nothing left to build an update from.
  base::spawn([forward = thinking_effort_forward_, connection = *thinking_effort_connection_,
               receiver = std::move(receiver)]() mutable {
    for (;;) {
      auto session_id = receiver.recv();
      if (!session_id) return;
      if (!forward(connection, *session_id)) return;
    }
  }).detach();
}

base::Sender<session::SessionNameUpdate> Connection::session_name_sender(const acp_sdk::ClientConnection& connection) {
  std::lock_guard lock(session_names_mu_);
  if (!session_name_sender_) session_name_sender_ = spawn_session_name_update_notifier(connection);
  return *session_name_sender_;
}

}  // namespace nuvex::acp
