#include "providers/acp_agent/provider.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "provider_types/canonical/canonical.hpp"

namespace nuvex::providers::acp_agent {

namespace {

using provider_types::ProviderError;

constexpr std::size_t kDefaultContextLimit = 128000;
// How long a dropped provider lets a cancelled prompt finish.
constexpr std::chrono::seconds kCancelGrace{3};

bool has_mode_option(const SessionRecord& record) {
  if (!record.config_options) return false;
  return std::ranges::any_of(*record.config_options, [](const auto& o) { return o.category == "mode"; });
}

}  // namespace

std::string chat_unavailable_text(std::string_view display_name) {
  return fmt::format("Chat mode is not available with {}: the agent has no read-only mode", display_name);
}

AcpProvider::AcpProvider(std::string name, AcpProviderConfig config, std::shared_ptr<LoopShared> shared)
    : name_(std::move(name)),
      display_name_(config.display_name),
      has_read_only_mode_(config.has_read_only_mode),
      mode_mapping_(config.mode_mapping),
      model_config_id_(config.model_config_id),
      shared_(std::move(shared)) {
  if (model_config_id_) {
    for (const auto& [id, value] : config.config_options)
      if (id == *model_config_id_) {
        applied_model_ = value;
        break;
      }
  }
}

base::Result<std::shared_ptr<AcpProvider>> AcpProvider::connect(std::string name, AcpProviderConfig config,
                                                                conversation::NuvexMode mode) {
  return start(std::move(name), std::move(config), mode, start_agent_program);
}

base::Result<std::shared_ptr<AcpProvider>> AcpProvider::start(std::string name, AcpProviderConfig config,
                                                              conversation::NuvexMode mode, AgentStarter starter) {
  if (mode == conversation::NuvexMode::Chat && !config.has_read_only_mode)
    return base::fail(chat_unavailable_text(config.display_name));
  auto shared = std::make_shared<LoopShared>();
  shared->nuvex_mode = mode;
  shared->reverse_mapping = reverse_mode_mapping(config.mode_mapping);
  auto [tx, rx] = base::channel<ClientRequest>(kRequestCapacity);
  auto [init_tx, init_rx] = base::oneshot<base::Result<acp_sdk::InitializeResponse>>();
  auto provider = std::make_shared<AcpProvider>(std::move(name), config, shared);
  provider->requests_ = std::move(tx);
  provider->loop_ =
      std::thread(run_client_loop, std::move(config), std::move(starter), shared, std::move(rx), std::move(init_tx));

  auto initialized = init_rx.recv();
  if (!initialized) return base::fail("ACP client initialization cancelled");
  if (!*initialized) return std::unexpected(std::move(*initialized).error());

  auto [reply_tx, reply_rx] = base::oneshot<base::Result<SessionRecord>>();
  if (!provider->queue({ClientRequest::NewSession{std::move(reply_tx)}})) return base::fail("ACP client is unavailable");
  auto created = reply_rx.recv();
  if (!created) return base::fail("ACP session creation cancelled");
  if (!*created) return std::unexpected(std::move(*created).error());
  {
    std::lock_guard lk(provider->session_lock_);
    provider->session_id_ = (*created)->session_id;
    provider->session_ = std::move(**created);
  }
  return provider;
}

AcpProvider::~AcpProvider() {
  requests_.reset();
  // A prompt still running would hold the loop (and this drop) until the
  // agent answers; ending the connection ends it now. When its turn has
  // been dropped, the agent was told to stop, and one that does ends the
  // prompt at once, after the answers to its open questions have gone out:
  // closing before then would lose those answers. One that goes on is cut off.
  bool prompting = false;
  {
    std::unique_lock lk(shared_->updates_lock);
    if (shared_->updates && shared_->updates->is_closed())
      shared_->prompt_ended.wait_for(lk, kCancelGrace, [&] { return !shared_->updates; });
    prompting = shared_->updates.has_value();
  }
  if (prompting) {
    std::shared_ptr<acp_sdk::ClientSideConnection> live;
    {
      std::lock_guard lk(shared_->connection_lock);
      live = shared_->connection.lock();
    }
    if (live) live->close();
  }
  if (loop_.joinable()) loop_.join();
}

base::Result<void> AcpProvider::queue(ClientRequest request) const {
  if (!requests_ || !requests_->send(std::move(request))) return base::fail("ACP client is unavailable");
  return {};
}

base::Result<void> AcpProvider::ask(ClientRequest request, base::OneshotReceiver<base::Result<void>> reply) const {
  NUVEX_TRY(queue(std::move(request)));
  auto answer = reply.recv();
  if (!answer) return base::fail("ACP request cancelled");
  return std::move(*answer);
}

std::string AcpProvider::acp_session_id() const {
  std::lock_guard lk(session_lock_);
  return session_id_;
}

base::Result<void> AcpProvider::send_set_config_option(const std::string& config_id, const std::string& value) const {
  auto [tx, rx] = base::oneshot<base::Result<void>>();
  return ask({ClientRequest::SetConfigOption{acp_session_id(), config_id, value, std::move(tx)}}, std::move(rx));
}

base::Result<void> AcpProvider::send_set_mode(const std::string& mode_id) const {
  auto [tx, rx] = base::oneshot<base::Result<void>>();
  return ask({ClientRequest::SetMode{acp_session_id(), mode_id, std::move(tx)}}, std::move(rx));
}

provider_types::ProviderResult<void> AcpProvider::resume(std::string_view provider_session_id,
                                                         const base::CancellationToken&) const {
  const std::string old_id = acp_session_id();
  if (old_id == provider_session_id) return {};
  auto [tx, rx] = base::oneshot<base::Result<SessionRecord>>();
  if (!queue({ClientRequest::LoadSession{std::string(provider_session_id), std::move(tx)}}))
    return std::unexpected(ProviderError::request_failed("ACP client is unavailable"));
  auto loaded = rx.recv();
  if (!loaded) return std::unexpected(ProviderError::request_failed("ACP session load cancelled"));
  if (!*loaded) return std::unexpected(ProviderError::request_failed(loaded->error().full_message()));
  {
    std::lock_guard lk(session_lock_);
    session_id_ = std::string(provider_session_id);
    session_ = std::move(**loaded);
  }
  first_prompt_sent_->store(true);
  (void)queue({ClientRequest::CloseSession{old_id}});
  return {};
}

std::size_t AcpProvider::get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                           const base::CancellationToken&) const {
  if (explicit_limit) return *explicit_limit;
  if (const auto reported = shared_->reported_context_limit.load(); reported != 0) return reported;
  if (auto record = canonical::maybe_get_canonical_model(name_, model_name); record && record->limit.context)
    return static_cast<std::size_t>(record->limit.context);
  return kDefaultContextLimit;
}

provider_types::retry::RetryConfig AcpProvider::retry_config() const {
  return {.max_retries = 3,
          .initial_retry_interval_ms = 1000,
          .backoff_multiplier = 2.0,
          .max_retry_interval_ms = 30000,
          .request_failed_is_final = true};
}

provider_types::ProviderResult<std::vector<std::string>> AcpProvider::fetch_supported_models(
    const base::CancellationToken&) const {
  SessionRecord record;
  {
    std::lock_guard lk(session_lock_);
    record = session_;
  }
  auto options = record.config_options ? model_options(*record.config_options) : std::nullopt;
  if (!options) return std::unexpected(ProviderError::request_failed(name_ + ": agent returned no model config_options"));
  std::vector<std::string> names;
  for (auto& o : *options) names.push_back(std::move(o.value));
  return names;
}

provider_types::ProviderResult<void> AcpProvider::refresh_credentials(const base::CancellationToken&) const {
  return std::unexpected(ProviderError::not_implemented("credential refresh not supported by this provider"));
}

provider_types::ProviderResult<void> AcpProvider::update_mode(std::string_view, conversation::NuvexMode mode,
                                                              const base::CancellationToken&) const {
  if (mode == conversation::NuvexMode::Chat && !has_read_only_mode_)
    return std::unexpected(ProviderError::request_failed(chat_unavailable_text(display_name_)));
  // The session's start put the agent in this mode already; only a looser
  // report of its own takes it out.
  if (mode == shared_->mode() && !shared_->mode_drifted.load()) return {};
  const auto it = mode_mapping_.find(mode);
  if (it == mode_mapping_.end()) {
    std::lock_guard lk(shared_->mode_lock);
    shared_->nuvex_mode = mode;
    return {};
  }
  SessionRecord record;
  {
    std::lock_guard lk(session_lock_);
    record = session_;
  }
  const auto& candidates = it->second;
  std::optional<std::string> chosen;
  for (const auto& candidate : candidates) {
    if (!record.modes ||
        std::ranges::any_of(record.modes->available_modes, [&](const auto& m) { return m.id == candidate; })) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen)
    return std::unexpected(ProviderError::request_failed(
        fmt::format("None of the mode ids [{}] are offered by the agent", fmt::join(candidates, ", "))));
  {
    std::lock_guard lk(shared_->mode_lock);
    shared_->requested_mode = mode;
  }
  auto set = has_mode_option(record) ? send_set_config_option("mode", *chosen) : send_set_mode(*chosen);
  {
    std::lock_guard lk(shared_->mode_lock);
    shared_->requested_mode.reset();
    if (set) shared_->nuvex_mode = mode;
  }
  if (!set) return std::unexpected(ProviderError::request_failed("Failed to set mode: " + set.error().message()));
  shared_->mode_drifted.store(false);
  return {};
}

provider_types::ThinkingEffortSupport AcpProvider::thinking_effort_support() const {
  if (auto capability = shared_->effort_state.capability())
    return {provider_types::ThinkingEffortSupport::AgentOptions{std::move(*capability)}};
  return {provider_types::ThinkingEffortSupport::NoEffortControl{}};
}

std::optional<base::WatchReceiver<provider_types::ThinkingEffortSupport>>
AcpProvider::subscribe_thinking_effort_support() const {
  return shared_->effort_state.subscribe();
}

base::Result<void> AcpProvider::set_effort_option(const std::string& config_id, const std::string& value) const {
  auto capability = shared_->effort_state.capability();
  if (capability && capability->current_value == value) return {};
  return send_set_config_option(config_id, value);
}

provider_types::ProviderResult<bool> AcpProvider::set_thinking_effort(std::string_view, std::string_view effort,
                                                                      const base::CancellationToken&) const {
  auto capability = shared_->effort_state.capability();
  const auto unknown = [&] {
    return std::unexpected(ProviderError::invalid_value(fmt::format("Agent offers no thinking effort '{}'", effort)));
  };
  if (!capability) {
    if (base::equal_ignoring_ascii_case(effort, "off")) return true;
    return unknown();
  }
  auto value = map_effort_value(capability->options, effort);
  if (!value) return unknown();
  auto set = set_effort_option(capability->config_id, *value);
  if (!set) {
    const auto* object = set.error().find<jsonrpc::ErrorObject>();
    if (object && object->code == jsonrpc::kInvalidParams)
      return std::unexpected(ProviderError::invalid_value(
          fmt::format("Agent rejected thinking effort '{}': {}", effort, set.error().message())));
    return std::unexpected(ProviderError::request_failed("Failed to set ACP effort option: " + set.error().message()));
  }
  return true;
}

base::Result<void> AcpProvider::apply_model_if_changed(const std::string& model) const {
  if (!model_config_id_ || model == "current") return {};
  {
    std::lock_guard lk(applied_model_lock_);
    if (applied_model_ == model) return {};
  }
  NUVEX_TRY(send_set_config_option(*model_config_id_, model));
  std::lock_guard lk(applied_model_lock_);
  applied_model_ = model;
  return {};
}

provider_types::ProviderResult<void> AcpProvider::apply_model_selection(const provider_types::ModelConfig& model_config,
                                                                        const base::CancellationToken&) const {
  if (auto applied = apply_model_if_changed(model_config.model_name); !applied)
    return std::unexpected(ProviderError::request_failed("Failed to set ACP model option: " + applied.error().message()));
  return {};
}

bool AcpProvider::handle_permission_confirmation(std::string_view request_id,
                                                 const conversation::PermissionConfirmation& confirmation,
                                                 const base::CancellationToken&) const {
  std::optional<base::OneshotSender<conversation::PermissionConfirmation>> sender;
  {
    std::lock_guard lk(pending_->lock);
    auto it = pending_->waiting.find(request_id);
    if (it == pending_->waiting.end()) return false;
    sender = std::move(it->second);
    pending_->waiting.erase(it);
  }
  (void)sender->send(confirmation);
  return true;
}

}  // namespace nuvex::providers::acp_agent
