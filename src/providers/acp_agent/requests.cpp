#include "providers/acp_agent/requests.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "acp_sdk/types/methods.hpp"
#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "providers/acp_agent/mcp_servers.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers::acp_agent {

namespace {

constexpr std::string_view kTarget = "nuvex::acp::provider";
// Closing sessions at shutdown must not hold the provider's drop on an
// agent that stopped answering.
constexpr std::chrono::seconds kCloseTimeout{5};

bool timed_out(const jsonrpc::CallError& error) {
  return error.kind == jsonrpc::CallError::Kind::Closed && error.detail == "timed out";
}

base::Error method_failure(std::string_view method, const jsonrpc::CallError& error) {
  auto object = call_error_object(method, error);
  auto text = fmt::format("ACP {} failed: {}", method, acp_error_text(object));
  return base::Error::of(std::move(object), std::move(text));
}

base::Error timeout_failure(std::string_view method, std::chrono::seconds limit) {
  return base::Error(fmt::format("ACP {} timed out after {}s", method, limit.count()));
}

template <class T>
void reply_to(base::OneshotSender<T>& reply, T value, std::string_view method) {
  if (!reply.send(std::move(value)))
    base::log::write(kTarget, base::log::Level::Debug, "response not delivered",
                     {{"method", method}, {"error", "receiver dropped"}});
}

// An agent that does not answer a session call within its bound is in an
// unknown state: the requester hears so, and the loop ends with the agent.
base::Result<void> ended_by_timeout(base::OneshotSender<base::Result<void>>& reply, std::string_view method) {
  auto error = timeout_failure(method, kSessionTimeout);
  reply_to(reply, base::Result<void>(std::unexpected(error)), method);
  return std::unexpected(std::move(error));
}

acp_sdk::SetSessionConfigOptionRequest config_option(const std::string& session_id, const std::string& id,
                                                    const std::string& value) {
  acp_sdk::SetSessionConfigOptionRequest r;
  r.session_id = session_id;
  r.config_id = id;
  r.value = value;
  return r;
}

acp_sdk::SetSessionModeRequest set_mode(const std::string& session_id, const std::string& mode_id) {
  acp_sdk::SetSessionModeRequest r;
  r.session_id = session_id;
  r.mode_id = mode_id;
  return r;
}

acp_sdk::CloseSessionRequest close_request(const std::string& session_id) {
  acp_sdk::CloseSessionRequest r;
  r.session_id = session_id;
  return r;
}

void remove_session(std::vector<std::string>& sessions, const std::string& id) {
  std::erase(sessions, id);
}

// The prompt's answer, or none when the agent went quiet for `bound` first:
// a prompt may rightly run for hours, but not without a word.
std::optional<acp_sdk::CallResult<acp_sdk::PromptResponse>> await_prompt(acp_sdk::ClientSideConnection& connection,
                                                                          const acp_sdk::PromptRequest& request,
                                                                          const AgentHearing& hearing,
                                                                          std::chrono::milliseconds bound) {
  auto pending = connection.start_request(acp_sdk::agent_method::kSessionPrompt, base::to_json_value(request));
  if (!pending) return acp_sdk::CallResult<acp_sdk::PromptResponse>(std::unexpected(std::move(pending).error()));
  for (;;) {
    const auto quiet = hearing.quiet_until(bound);
    // Woken for the next look at the agent's group as well.
    const auto look = base::Clock::now() + cli::life_check_period(bound);
    auto answer = pending->wait({}, quiet ? std::min(*quiet, look) : *base::deadline_after(bound));
    if (answer) return acp_sdk::read_answer<acp_sdk::PromptResponse>(std::move(*answer));
    if (const auto still = hearing.quiet_until(bound); still && *still <= base::Clock::now()) return std::nullopt;
  }
}

std::string silent_agent_text(const AcpProviderConfig& config) {
  return cli::silent_program_text(config.display_name.empty() ? "ACP agent" : config.display_name, config.command,
                                  cli::silence_text(config.silence));
}

}  // namespace

base::Result<void> apply_session_config_options(acp_sdk::ClientSideConnection& connection, const std::string& session_id,
                                                const AcpProviderConfig& config, LoopShared& shared) {
  for (const auto& [id, value] : config.config_options) {
    auto answer = connection.set_session_config_option(config_option(session_id, id, value), {},
                                                       base::deadline_after(kSessionTimeout));
    if (!answer) {
      if (timed_out(answer.error())) return std::unexpected(timeout_failure("session/set_config_option", kSessionTimeout));
      auto object = call_error_object("session/set_config_option", answer.error());
      auto text = fmt::format("ACP agent rejected session/set_config_option for '{}': {}", id, acp_error_text(object));
      return std::unexpected(base::Error::of(std::move(object), std::move(text)));
    }
    shared.effort_state.publish(answer->config_options);
  }
  return {};
}

base::Result<SessionRecord> apply_session_mode(acp_sdk::ClientSideConnection& connection, SessionRecord record,
                                               const AcpProviderConfig& config, LoopShared& shared) {
  const auto candidates = initial_mode_candidates(config.mode_mapping, config.session_mode_id, shared.mode());
  if (!record.modes || candidates.empty()) return record;
  const auto& available = record.modes->available_modes;
  const std::string* chosen = nullptr;
  for (const auto& candidate : candidates) {
    if (std::ranges::any_of(available, [&](const auto& m) { return m.id == candidate; })) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen) {
    std::vector<std::string> ids;
    for (const auto& m : available) ids.push_back(m.id);
    return base::fail(fmt::format("Requested mode(s) [{}] not offered by agent. Available modes: {}",
                                  fmt::join(candidates, ", "), fmt::join(ids, ", ")));
  }
  if (*chosen == record.modes->current_mode_id) return record;
  auto answer = connection.set_session_mode(set_mode(record.session_id, *chosen), {}, base::deadline_after(kSessionTimeout));
  if (!answer) {
    if (timed_out(answer.error())) return std::unexpected(timeout_failure("session/set_mode", kSessionTimeout));
    auto object = call_error_object("session/set_mode", answer.error());
    auto text = fmt::format("ACP agent rejected session/set_mode: {}", acp_error_text(object));
    return std::unexpected(base::Error::of(std::move(object), std::move(text)));
  }
  return record;
}

base::Result<void> handle_requests(acp_sdk::ClientSideConnection& connection, const AcpProviderConfig& config,
                                   LoopShared& shared, base::Receiver<ClientRequest> requests,
                                   base::OneshotSender<base::Result<acp_sdk::InitializeResponse>> initialized) {
  acp_sdk::InitializeRequest init;
  init.protocol_version = acp_sdk::kCurrentProtocolVersion;
  auto answer = connection.initialize(init, {}, base::deadline_after(kInitializeTimeout));
  if (!answer) {
    auto error = timed_out(answer.error()) ? timeout_failure("initialize", kInitializeTimeout)
                                           : method_failure("initialize", answer.error());
    reply_to(initialized, base::Result<acp_sdk::InitializeResponse>(std::unexpected(error)), "initialize");
    return std::unexpected(std::move(error));
  }
  const bool can_close = answer->agent_capabilities.session_capabilities.close.has_value();
  const bool can_load = answer->agent_capabilities.load_session;
  const auto mcp = answer->agent_capabilities.mcp_capabilities;
  reply_to(initialized, base::Result<acp_sdk::InitializeResponse>(std::move(*answer)), "initialize");

  std::vector<std::string> sessions;
  // Opens (or loads) a session and sets it up; a set-up failure that leaves
  // the agent in an unknown state ends the loop.
  const auto set_up = [&](SessionRecord record) -> base::Expected<base::Result<SessionRecord>, base::Error> {
    sessions.push_back(record.session_id);
    if (record.config_options) shared.effort_state.publish(*record.config_options);
    if (auto applied = apply_session_config_options(connection, record.session_id, config, shared); !applied)
      return std::unexpected(std::move(applied).error());
    return apply_session_mode(connection, std::move(record), config, shared);
  };

  for (;;) {
    auto next = requests.recv();
    if (!next) break;
    auto ended = std::visit(
        base::Overloaded{
            [&](ClientRequest::NewSession& r) -> base::Result<void> {
              acp_sdk::NewSessionRequest request;
              request.cwd = config.work_dir.string();
              request.mcp_servers = filter_supported_servers(config.mcp_servers, mcp);
              auto created = connection.new_session(request, {}, base::deadline_after(kSessionTimeout));
              if (!created) {
                if (timed_out(created.error())) {
                  auto error = timeout_failure("session/new", kSessionTimeout);
                  reply_to(r.reply, base::Result<SessionRecord>(std::unexpected(error)), "session/new");
                  return std::unexpected(std::move(error));
                }
                reply_to(r.reply, base::Result<SessionRecord>(std::unexpected(method_failure("session/new", created.error()))),
                         "session/new");
                return {};
              }
              {
                std::lock_guard lk(shared.session_lock);
                shared.session_id = created->session_id;
              }
              auto outcome = set_up(std::move(*created));
              if (!outcome) return std::unexpected(std::move(outcome).error());
              reply_to(r.reply, std::move(*outcome), "session/new");
              return {};
            },
            [&](ClientRequest::LoadSession& r) -> base::Result<void> {
              std::optional<std::string> previous;
              {
                std::lock_guard lk(shared.session_lock);
                previous = std::exchange(shared.session_id, r.session_id);
              }
              auto previous_capability = shared.effort_state.replace(std::nullopt);
              const auto restore = [&] {
                {
                  std::lock_guard lk(shared.session_lock);
                  shared.session_id = previous;
                }
                shared.effort_state.replace(previous_capability);
              };
              if (!can_load) {
                restore();
                reply_to(r.reply, base::Result<SessionRecord>(base::fail("ACP agent does not support session/load")),
                         "session/load");
                return {};
              }
              acp_sdk::LoadSessionRequest request;
              request.mcp_servers = filter_supported_servers(config.mcp_servers, mcp);
              request.cwd = config.work_dir.string();
              request.session_id = r.session_id;
              auto loaded = connection.load_session(request, {}, base::deadline_after(kSessionTimeout));
              if (!loaded) {
                restore();
                if (timed_out(loaded.error())) {
                  auto error = timeout_failure("session/load", kSessionTimeout);
                  reply_to(r.reply, base::Result<SessionRecord>(std::unexpected(error)), "session/load");
                  return std::unexpected(std::move(error));
                }
                auto object = call_error_object("session/load", loaded.error());
                auto text = acp_error_text(object);
                reply_to(r.reply, base::Result<SessionRecord>(std::unexpected(base::Error::of(std::move(object), text))),
                         "session/load");
                return {};
              }
              SessionRecord record{.session_id = r.session_id,
                                   .modes = std::move(loaded->modes),
                                   .config_options = std::move(loaded->config_options),
                                   .meta = std::move(loaded->meta)};
              auto outcome = set_up(std::move(record));
              if (!outcome) return std::unexpected(std::move(outcome).error());
              reply_to(r.reply, std::move(*outcome), "session/load");
              return {};
            },
            [&](ClientRequest::CloseSession& r) -> base::Result<void> {
              if (can_close) {
                auto closed = connection.close_session(close_request(r.session_id), {}, base::deadline_after(kCloseTimeout));
                if (!closed)
                  base::log::write(kTarget, base::log::Level::Debug, "failed to close replaced ACP session",
                                   {{"method", "session/close"},
                                    {"session_id", r.session_id},
                                    {"error", acp_error_text(call_error_object("session/close", closed.error()))}});
              }
              remove_session(sessions, r.session_id);
              return {};
            },
            [&](ClientRequest::SetMode& r) -> base::Result<void> {
              auto set = connection.set_session_mode(set_mode(r.session_id, r.mode_id), {},
                                                     base::deadline_after(kSessionTimeout));
              if (!set && timed_out(set.error())) return ended_by_timeout(r.reply, "session/set_mode");
              reply_to(r.reply,
                       set ? base::Result<void>()
                           : base::Result<void>(std::unexpected(acp_error(call_error_object("session/set_mode", set.error())))),
                       "session/set_mode");
              return {};
            },
            [&](ClientRequest::SetConfigOption& r) -> base::Result<void> {
              auto set = connection.set_session_config_option(config_option(r.session_id, r.config_id, r.value), {},
                                                              base::deadline_after(kSessionTimeout));
              if (!set && timed_out(set.error())) return ended_by_timeout(r.reply, "session/set_config_option");
              if (set) shared.effort_state.publish(set->config_options);
              reply_to(r.reply,
                       set ? base::Result<void>()
                           : base::Result<void>(std::unexpected(
                                 acp_error(call_error_object("session/set_config_option", set.error())))),
                       "session/set_config_option");
              return {};
            },
            [&](ClientRequest::Prompt& r) -> base::Result<void> {
              {
                std::lock_guard lk(shared.updates_lock);
                shared.updates = r.updates;
              }
              acp_sdk::PromptRequest request;
              request.session_id = r.session_id;
              request.prompt = std::move(r.prompt);
              shared.hearing.restart();
              auto answer = await_prompt(connection, request, shared.hearing, config.silence);
              // A hung agent is stopped: the loop ends, and the agent with it.
              base::Result<void> outcome;
              AcpUpdate last;
              if (!answer) {
                const auto text = silent_agent_text(config);
                last = AcpUpdate{AcpUpdate::Error{{jsonrpc::kInternalError, text, std::nullopt}, true}};
                outcome = base::fail(text);
              } else if (*answer) {
                last = AcpUpdate{AcpUpdate::Complete{std::move(**answer)}};
              } else {
                last = AcpUpdate{AcpUpdate::Error{call_error_object("session/prompt", answer->error())}};
              }
              {
                std::lock_guard lk(shared.updates_lock);
                shared.updates.reset();
              }
              shared.prompt_ended.notify_all();
              // Waits for room: the usage must not be lost behind a chatty agent.
              if (!r.updates.send(std::move(last)))
                base::log::write(kTarget, base::log::Level::Debug, "response not delivered",
                                 {{"method", "session/prompt"}, {"error", "receiver dropped"}});
              return outcome;
            },
        },
        next->value);
    if (!ended) return ended;
  }

  if (can_close && !can_load) {
    for (const auto& id : sessions) {
      auto closed = connection.close_session(close_request(id), {}, base::deadline_after(kCloseTimeout));
      if (!closed)
        base::log::write(kTarget, base::log::Level::Debug, "failed on shutdown",
                         {{"method", "session/close"},
                          {"session_id", id},
                          {"error", acp_error_text(call_error_object("session/close", closed.error()))}});
    }
  }
  return {};
}

}  // namespace nuvex::providers::acp_agent
