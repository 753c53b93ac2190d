#include "core/agents/extension_manager/manager.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "core/agents/extension/resolve.hpp"
#include "core/agents/extension_manager/bridge.hpp"
#include "core/agents/extension_manager/builtin.hpp"
#include "core/agents/extension_manager/streamable_http.hpp"
#include "core/oauth/persist/credential_store.hpp"
#include "core/plugins/mcp_servers.hpp"
#include "core/session/extension_data.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::agents::extension_manager {

namespace {

constexpr std::string_view kTarget = "nuvex::agents::extension_manager";
constexpr std::uint64_t kDefaultTimeout = 300;

using config::ExtensionConfig;
using extension::ExtensionError;

bool is_platform_key(const std::string& key) { return config::PLATFORM_EXTENSIONS->contains(key); }

// Runs as an in-process platform extension: a platform or builtin record
// whose key the platform table knows.
bool runs_as_platform(const ExtensionConfig& config) {
  return (config.as<ExtensionConfig::Platform>() || config.as<ExtensionConfig::Builtin>()) &&
         is_platform_key(config.key());
}

std::optional<std::filesystem::path> effective_working_dir(const ExtensionConfig& resolved,
                                                           std::optional<std::filesystem::path> given) {
  if (runs_as_platform(resolved)) return std::nullopt;
  if (given) return given;
  if (const char* env = std::getenv("NUVEX_WORKING_DIR")) return std::filesystem::path(env);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

bool same_dir(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (!a || !b) return !a && !b;
  return same_path(*a, *b);
}

}  // namespace

std::uint64_t resolve_timeout(std::optional<std::uint64_t> seconds) {
  if (seconds) return *seconds;
  auto setting = config::Config::global().get_param<std::uint64_t>("NUVEX_DEFAULT_EXTENSION_TIMEOUT");
  return setting ? *setting : kDefaultTimeout;
}

bool is_hidden_extension(std::string_view name) {
  auto row = config::PLATFORM_EXTENSIONS->find(config::extensions::name_to_key(name));
  return row != config::PLATFORM_EXTENSIONS->end() && row->second.hidden;
}

std::shared_ptr<ExtensionManager> ExtensionManager::create(Options options) {
  return std::shared_ptr<ExtensionManager>(new ExtensionManager(std::move(options)));
}

ExtensionManager::ExtensionManager(Options options)
    : options_(std::move(options)),
      capabilities_(options_.capabilities),
      action_required_(options_.sessions ? options_.sessions->storage()->action_required_manager()
                                         : std::make_shared<action_required::ActionRequiredManager>()) {}

std::size_t ExtensionManager::find(std::string_view key) const {
  for (std::size_t i = 0; i < table_.size(); ++i)
    if (table_[i]->key == key) return i;
  return table_.size();
}

void ExtensionManager::invalidate_extension_manager_tools() const {
  static const std::string key = config::extensions::name_to_key("Extension Manager");
  if (auto i = find(key); i < table_.size()) table_[i]->tools_generation->fetch_add(1);
}

bool ExtensionManager::hydrate_mcp_apps() const {
  if (capabilities_.host_info && capabilities_.host_info->declared_extensions)
    return capabilities_.host_info->mcpui_enabled();
  return capabilities_.mcp_ui;
}

std::optional<session::Session> ExtensionManager::read_session(const std::string& session_id, bool with_messages,
                                                               std::string* error) const {
  if (!options_.sessions) {
    if (error) *error = "no session store";
    return std::nullopt;
  }
  // Without messages only the session's own row is wanted (directory,
  // extension state); counting the messages would scan them all.
  auto session = with_messages ? options_.sessions->get_session(session_id, true, {})
                               : options_.sessions->get_session_record(session_id, {});
  if (!session) {
    if (error) *error = session.error().full_message();
    return std::nullopt;
  }
  {
    std::lock_guard lock(types_mu_);
    session_types_.insert_or_assign(session->id, session->session_type);
  }
  return std::move(*session);
}

std::optional<session::SessionType> ExtensionManager::known_session_type(std::string_view session_id) const {
  std::lock_guard lock(types_mu_);
  const auto known = session_types_.find(session_id);
  if (known == session_types_.end()) return std::nullopt;
  return known->second;
}

mcp_client::ConnectContext ExtensionManager::connect_context(
    const std::filesystem::path& process_dir, std::uint64_t timeout,
    const std::shared_ptr<std::atomic<std::uint64_t>>& generation) const {
  mcp_client::ConnectContext context;
  context.client_name = options_.client_name;
  context.working_dir = process_dir;
  context.capabilities = capabilities_;
  context.timeout = std::chrono::seconds(timeout);
  context.action_required_manager = action_required_;
  context.tools_generation = generation;
  return context;
}

ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> ExtensionManager::connect_client(
    const ExtensionConfig& resolved, bool platform, const std::filesystem::path& process_dir,
    const std::optional<Container>& container, const std::optional<std::string>& session_id,
    const std::shared_ptr<std::atomic<std::uint64_t>>& generation, const base::CancellationToken& token) {
  using Client = std::shared_ptr<mcp_client::McpClientTrait>;
  if (platform) {
    const std::string key = resolved.key();
    auto factory = agents::extension_manager::platform_extension_factory(key);
    if (!factory)
      return std::unexpected(
          ExtensionError::setup(fmt::format("platform extension {} is not available in this build", key)));
    agents::extension_manager::PlatformExtensionContext context{options_.provider, options_.sessions, weak_from_this(),
                                                                options_.service, options_.login_path_probe};
    return (*factory)(context);
  }
  return std::visit(
      base::Overloaded{
          [&](const ExtensionConfig::Stdio& stdio) -> ExtensionResult<Client> {
            // A resumed session keeps the servers of a project's plugins from
            // when the project was trusted; they start only while it still is.
            if (auto refusal = plugins::untrusted_plugin_server_refusal(resolved))
              return std::unexpected(ExtensionError::setup(std::move(*refusal)));
            auto environment = stdio.envs.get_env();
            if (session_id) environment["AGENT_SESSION_ID"] = *session_id;
            auto client = stdio::connect(connect_context(process_dir, resolve_timeout(stdio.timeout), generation),
                                         stdio.cmd, stdio.args, environment, container, token);
            if (!client) return std::unexpected(std::move(client.error()));
            return Client(std::move(*client));
          },
          [&](const ExtensionConfig::Builtin& builtin) -> ExtensionResult<Client> {
            return builtin::connect(connect_context(process_dir, resolve_timeout(builtin.timeout), generation),
                                    builtin.name, container);
          },
          [&](const ExtensionConfig::Platform& platform_config) -> ExtensionResult<Client> {
            return builtin::connect(connect_context(process_dir, resolve_timeout(std::nullopt), generation),
                                    platform_config.name, container);
          },
          [&](const ExtensionConfig::StreamableHttp& http) -> ExtensionResult<Client> {
            auto static_client = streamable_http::resolve_static_oauth_client(http.client_id, http.client_secret_key,
                                                                              http.scopes, http.envs.get_env());
            if (!static_client) return std::unexpected(std::move(static_client.error()));
            auto target = apply_bridge_rule(http, HttpTarget{http.uri, http.headers});
            if (!target) return std::unexpected(std::move(target.error()));
            streamable_http::ConnectParams params{
                std::move(target->uri), http.name,
                connect_context(process_dir, resolve_timeout(http.timeout), generation), std::move(*static_client),
                std::move(target->headers)};
            return streamable_http::connect(http, std::move(params),
                                            std::make_shared<oauth::persist::NuvexCredentialStore>(http.name), token);
          },
      },
      resolved.kind);
}

ExtensionResult<ExtensionManager::Installed> ExtensionManager::connect_and_install(
    const ExtensionConfig& config, std::optional<std::filesystem::path> working_dir,
    const std::optional<Container>& container, const std::optional<std::string>& session_id,
    const std::shared_ptr<Extension>& expected, const base::CancellationToken& token) {
  const std::string key = config.key();
  auto resolved = extension::resolve(config, config::Config::global());
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  const bool platform = runs_as_platform(*resolved);
  auto dir = effective_working_dir(*resolved, std::move(working_dir));
  std::filesystem::path process_dir = dir.value_or(std::filesystem::path());
  if (auto* stdio = resolved->as<ExtensionConfig::Stdio>(); stdio && stdio->cwd) process_dir = *stdio->cwd;

  {
    std::lock_guard lk(table_mu_);
    if (auto i = find(key); i < table_.size()) {
      const auto& current = *table_[i];
      if (current.config == config && current.resolved_config == *resolved && same_dir(current.working_dir, dir))
        return Installed{};
      base::log::debug("extension changed, restarting", {{"target", kTarget}, {"name", key}});
    }
  }

  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto client = connect_client(*resolved, platform, process_dir, container, session_id, generation, token);
  if (!client) return std::unexpected(std::move(client.error()));
  // A factory that gives no client: the extension cannot exist in this agent.
  if (!*client) return Installed{};

  auto fresh = std::make_shared<Extension>(config, std::move(*resolved), std::move(dir), std::move(*client),
                                           std::move(generation));
  // A server that answers its handshake but never its tool list would hold
  // up every turn that asks for it: such a server has not started. In
  // process, a platform extension answers at once.
  if (!platform)
    if (auto silent = fresh->list_tools_at_start(session_id.value_or(std::string()), token))
      return std::unexpected(ExtensionError::client(std::move(*silent)));
  Installed out;
  {
    std::lock_guard lk(table_mu_);
    const auto i = find(key);
    if (expected && (i == table_.size() || table_[i] != expected)) {
      // Replaced or removed while this one connected: that change stays.
      out.replaced = std::move(fresh);  // released below, outside the lock
    } else {
      if (i < table_.size()) {
        out.replaced = std::exchange(table_[i], fresh);
      } else {
        table_.push_back(fresh);
      }
      out.installed = std::move(fresh);
      invalidate_extension_manager_tools();
    }
  }
  if (!out.installed) return Installed{};
  return out;
}

ExtensionResult<void> ExtensionManager::add_extension_if_current(const ExtensionConfig& config,
                                                                 std::optional<std::filesystem::path> working_dir,
                                                                 const std::optional<Container>& container,
                                                                 const std::optional<std::string>& session_id,
                                                                 const std::shared_ptr<Extension>& expected,
                                                                 const base::CancellationToken& token) {
  auto installed = connect_and_install(config, std::move(working_dir), container, session_id, expected, token);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return {};
}

ExtensionResult<ExtensionManager::SessionScope> ExtensionManager::enter_session(
    const std::string& session_id, std::optional<std::filesystem::path> working_dir) const {
  std::shared_lock gate(session_gate_);
  if (working_dir) return SessionScope(std::move(gate), std::move(*working_dir));
  std::string error;
  auto session = read_session(session_id, false, &error);
  if (!session) return std::unexpected(ExtensionError::setup(error));
  return SessionScope(std::move(gate), std::move(session->working_dir));
}

ExtensionResult<void> ExtensionManager::add_extension_in(const SessionScope& scope, const ExtensionConfig& config,
                                                         const std::optional<Container>& container,
                                                         const std::string& session_id,
                                                         const base::CancellationToken& token) {
  return add_extension_if_current(config, scope.working_dir(), container, session_id, nullptr, token);
}

ExtensionResult<void> ExtensionManager::add_extension(const ExtensionConfig& config,
                                                      std::optional<std::filesystem::path> working_dir,
                                                      const std::optional<Container>& container,
                                                      const std::optional<std::string>& session_id,
                                                      const base::CancellationToken& token) {
  if (session_id) {
    auto scope = enter_session(*session_id);
    if (!scope) return std::unexpected(std::move(scope.error()));
    return add_extension_in(*scope, config, container, *session_id, token);
  }
  std::shared_lock gate(session_gate_);
  return add_extension_if_current(config, std::move(working_dir), container, session_id, nullptr, token);
}

void ExtensionManager::add_client(const ExtensionConfig& config, std::shared_ptr<mcp_client::McpClientTrait> client) {
  auto fresh = std::make_shared<Extension>(config, config, std::nullopt, std::move(client));
  std::shared_ptr<Extension> replaced;
  std::lock_guard lk(table_mu_);
  if (auto i = find(fresh->key); i < table_.size()) {
    replaced = std::exchange(table_[i], fresh);
  } else {
    table_.push_back(fresh);
  }
  invalidate_extension_manager_tools();
  // `replaced` goes after the lock (declared before it).
}

void ExtensionManager::remove_extension(std::string_view name) {
  const std::string key = config::extensions::name_to_key(name);
  std::shared_ptr<Extension> removed;
  std::lock_guard lk(table_mu_);
  if (auto i = find(key); i < table_.size()) {
    removed = std::move(table_[i]);
    table_.erase(table_.begin() + static_cast<std::ptrdiff_t>(i));
    invalidate_extension_manager_tools();
  }
}

bool ExtensionManager::is_extension_enabled(std::string_view name) const {
  const std::string key = config::extensions::name_to_key(name);
  std::lock_guard lk(table_mu_);
  return find(key) < table_.size();
}

std::vector<ExtensionConfig> ExtensionManager::get_extension_configs() const {
  std::vector<ExtensionConfig> out;
  std::lock_guard lk(table_mu_);
  out.reserve(table_.size());
  for (const auto& e : table_) out.push_back(e->config);
  return out;
}

ExtensionResult<void> ExtensionManager::update_working_dir(const std::filesystem::path& working_dir,
                                                           const std::string& session_id,
                                                           const std::optional<Container>& container) {
  std::lock_guard mutation(mutation_mu_);
  std::unique_lock gate(session_gate_);

  if (auto session = read_session(session_id, false); session && !same_path(session->working_dir, working_dir)) {
    auto updated = options_.sessions->update(session_id).working_dir(working_dir).apply({});
    if (!updated) return std::unexpected(ExtensionError::setup(updated.error().full_message()));
  }

  std::vector<std::shared_ptr<Extension>> entries;
  {
    std::lock_guard lk(table_mu_);
    entries = table_;
  }
  // Every extension is moved even when one fails, so none is left behind
  // silently in the old directory.
  std::vector<std::pair<std::string, ExtensionError>> failures;
  for (const auto& entry : entries) {
    auto moved = add_extension_if_current(entry->config, working_dir, container, session_id, entry);
    if (!moved) failures.emplace_back(entry->key, std::move(moved.error()));
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return std::unexpected(std::move(failures.front().second));
  std::string text;
  for (const auto& [key, error] : failures) {
    if (!text.empty()) text += "; ";
    text += key + ": " + error.display();
  }
  return std::unexpected(ExtensionError::setup(std::move(text)));
}

ExtensionLease ExtensionManager::lease_for_working_dir(const std::string& session_id,
                                                       std::optional<std::filesystem::path> working_dir) const {
  std::vector<std::shared_ptr<Extension>> serving;
  {
    std::lock_guard lk(table_mu_);
    serving.reserve(table_.size());
    for (const auto& e : table_)
      if (e->serves(working_dir)) serving.push_back(e);
  }
  return ExtensionLease(session_id, std::move(working_dir), std::move(serving), action_required_, hydrate_mcp_apps());
}

ExtensionLease ExtensionManager::lease_in(const std::string& session_id,
                                          const std::filesystem::path& working_dir) const {
  std::shared_lock gate(session_gate_);
  return lease_for_working_dir(session_id, working_dir);
}

ExtensionLease ExtensionManager::current_lease(const std::string& session_id,
                                               std::optional<std::filesystem::path> fallback) const {
  std::shared_lock gate(session_gate_);
  auto session = read_session(session_id, false);
  return lease_for_working_dir(session_id, session ? std::optional(session->working_dir) : std::move(fallback));
}

std::pair<session::Session, ExtensionLease> ExtensionManager::current_session_snapshot(
    const session::Session& session) const {
  std::shared_lock gate(session_gate_);
  auto fresh = read_session(session.id, session.conversation.has_value());
  session::Session current = fresh ? std::move(*fresh) : session;
  auto lease = lease_for_working_dir(current.id, current.working_dir);
  return {std::move(current), std::move(lease)};
}

base::Result<std::pair<session::Session, ExtensionLease>> ExtensionManager::session_snapshot(
    const std::string& session_id, bool with_messages) const {
  std::shared_lock gate(session_gate_);
  std::string error;
  auto current = read_session(session_id, with_messages, &error);
  if (!current) return base::fail(std::move(error));
  auto lease = lease_for_working_dir(current->id, current->working_dir);
  return std::pair{std::move(*current), std::move(lease)};
}

ExtensionResult<void> ExtensionManager::apply(const ExtensionMutation& mutation,
                                              const std::optional<std::string>& container,
                                              const std::string& session_id, const base::CancellationToken& token) {
  std::lock_guard mutation_lock(mutation_mu_);
  std::shared_lock gate(session_gate_);

  std::string error;
  auto session = read_session(session_id, false, &error);
  if (!session) return std::unexpected(ExtensionError::setup(error));

  // What the change took out of the table, held until the new list is
  // stored, so a failed store can put it back.
  std::shared_ptr<Extension> installed, replaced;
  std::size_t removed_at = 0;
  const std::string key = config::extensions::name_to_key(mutation.name);
  if (mutation.action == ExtensionMutation::Action::Disable) {
    std::lock_guard lk(table_mu_);
    if (auto i = find(key); i < table_.size()) {
      replaced = std::move(table_[i]);
      removed_at = i;
      table_.erase(table_.begin() + static_cast<std::ptrdiff_t>(i));
      invalidate_extension_manager_tools();
    }
  } else {
    auto config = config::extensions::get_extension_by_name(mutation.name);
    if (!config) return std::unexpected(ExtensionError::config(fmt::format("Extension '{}' not found", mutation.name)));
    std::optional<Container> in;
    if (container) in = Container{*container};
    auto added = connect_and_install(*config, session->working_dir, in, session_id, nullptr, token);
    if (!added) return std::unexpected(std::move(added.error()));
    installed = std::move(added->installed);
    replaced = std::move(added->replaced);
  }

  auto store = [&]() -> ExtensionResult<void> {
    // Only this state's key changes; the others are re-read in the same
    // transaction, so a concurrent writer's state survives.
    session::EnabledExtensionsState state(get_extension_configs());
    auto updated = options_.sessions->update_extension_data(
        session_id, [&](session::ExtensionData& data) { return state.to_extension_data(data); });
    if (!updated) return std::unexpected(ExtensionError::setup(updated.error().full_message()));
    return {};
  }();
  if (store) return {};

  // Put the table back: the running set must match what is stored.
  std::shared_ptr<Extension> dropped;
  {
    std::lock_guard lk(table_mu_);
    if (mutation.action == ExtensionMutation::Action::Disable) {
      if (replaced && find(key) == table_.size())
        table_.insert(table_.begin() + static_cast<std::ptrdiff_t>(std::min(removed_at, table_.size())), replaced);
    } else if (installed) {
      if (auto i = find(key); i < table_.size() && table_[i] == installed) {
        if (replaced) {
          dropped = std::exchange(table_[i], replaced);
        } else {
          dropped = std::move(table_[i]);
          table_.erase(table_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    invalidate_extension_manager_tools();
  }
  return std::unexpected(std::move(store.error()));
}

ToolCallResult ExtensionManager::applying_mutation(std::shared_ptr<ExtensionManager> manager, ToolCallResult result,
                                                   std::optional<std::string> container, std::string session_id,
                                                   base::CancellationToken token) {
  result.result = [manager = std::move(manager), inner = std::move(result.result), container = std::move(container),
                   session_id = std::move(session_id), token = std::move(token)]() mutable -> ToolCallOutcome {
    auto outcome = inner();
    if (!outcome) return outcome;
    auto mutation = ExtensionMutation::take(*outcome);
    if (!mutation) return outcome;
    if (auto applied = manager->apply(*mutation, container, session_id, token); !applied)
      return std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, applied.error().display(), std::nullopt});
    return outcome;
  };
  return result;
}

}  // namespace nuvex::agents::extension_manager
