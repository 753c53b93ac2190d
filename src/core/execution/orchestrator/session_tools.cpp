// list_sessions, view_session, start_agent and interrupt_agent.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "context_management/format.hpp"
#include "core/execution/orchestrator/orchestrator_client.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "provider_types/thinking.hpp"
#include "providers/init/create.hpp"

namespace nuvex::execution::orchestrator {

namespace {

namespace fs = std::filesystem;
using base::Json;
using session::SessionType;

constexpr std::uint64_t kDefaultLastN = 10;

constexpr std::string_view kSummarySystemPrompt =
    "You are a helpful assistant. Summarize the following conversation concisely, capturing the key topics, "
    "decisions, and current state. Be brief.";

std::string updated_text(const session::Session& session) {
  return date::format("%Y-%m-%d %H:%M", std::chrono::floor<std::chrono::minutes>(session.updated_at));
}

// Anything but a non-negative JSON integer counts as absent.
std::uint64_t last_n_of(const std::optional<Json>& arguments) {
  if (!arguments || !arguments->is_object()) return kDefaultLastN;
  const auto it = arguments->find("last_n");
  if (it == arguments->end()) return kDefaultLastN;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kDefaultLastN;
}

std::optional<std::string> optional_string(const std::optional<Json>& arguments, std::string_view key) {
  if (!arguments || !arguments->is_object()) return std::nullopt;
  const auto it = arguments->find(key);
  if (it == arguments->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The messages a person would call the conversation: seen by the agent and
// not the per-turn context.
std::vector<conversation::Message> visible_messages(const conversation::Conversation& conversation) {
  auto messages = conversation.agent_visible_messages();
  std::erase_if(messages, [](const conversation::Message& m) { return m.metadata.turn_context; });
  return messages;
}

}  // namespace

HandlerResult OrchestratorClient::handle_list_sessions(const std::optional<Json>& arguments) const {
  const auto type_text = optional_string(arguments, "session_type");
  const std::uint64_t last_n = last_n_of(arguments);
  auto manager = get_agent_manager();
  if (!manager) return std::unexpected(std::move(manager.error()));

  std::vector<SessionType> types{SessionType::User, SessionType::Scheduled};
  if (type_text) {
    const auto parsed = session::parse_session_type(*type_text);
    if (!parsed) return std::unexpected("Invalid session type '" + *type_text + "': Matching variant not found");
    types = {*parsed};
  }
  auto listed = context_.session_manager->list_sessions_by_types(types, {});
  if (!listed) return std::unexpected("Failed to list sessions: " + listed.error().message());

  auto sessions = std::move(*listed);
  std::ranges::stable_sort(sessions, std::ranges::greater{}, &session::Session::updated_at);
  const std::size_t total = sessions.size();
  if (sessions.size() > last_n) sessions.resize(static_cast<std::size_t>(last_n));
  if (sessions.empty()) return std::string("No sessions found.");

  const auto active = (*manager)->list_active_session_ids();
  const std::set<std::string, std::less<>> loaded(active.begin(), active.end());
  std::string out = fmt::format("Showing {} of {} session(s):\n", sessions.size(), total);
  for (const auto& s : sessions) {
    std::string_view status = "○ idle";
    if (loaded.contains(s.id)) status = (*manager)->is_session_busy(s.id) ? "🔄 busy" : "✓ loaded";
    out += fmt::format("\n- **{}** ({})\n  Type: {} | Status: {} | Messages: {} | Updated: {}", s.name, s.id,
                       session::to_string(s.session_type), status, s.message_count, updated_text(s));
  }
  return out;
}

HandlerResult OrchestratorClient::handle_view_session(const std::string& caller_id,
                                                      const std::optional<Json>& arguments) const {
  if (!arguments) return std::unexpected("Missing arguments");
  auto id = extract_string(*arguments, "session_id");
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string mode = optional_string(arguments, "mode").value_or("first_last");

  auto target = context_.session_manager->get_session(*id, true, {});
  if (!target) return std::unexpected("Session '" + *id + "' not found: " + target.error().message());
  auto manager = get_agent_manager();
  if (!manager) return std::unexpected(std::move(manager.error()));
  const std::string_view status = (*manager)->is_session_busy(*id) ? "🔄 busy" : "idle";

  std::vector<std::string> parts;
  parts.push_back(
      fmt::format("# Session: {} ({})\n\nType: {} | Status: {} | Working dir: {}\nMessages: {} | Updated: {}\n",
                  target->name, target->id, session::to_string(target->session_type), status,
                  target->working_dir.string(), target->message_count, updated_text(*target)));
  namespace format = context_management::format;
  if (mode == "first_last") {
    const auto messages =
        target->conversation ? visible_messages(*target->conversation) : std::vector<conversation::Message>{};
    if (messages.empty()) {
      parts.emplace_back("No messages in this session.");
    } else {
      parts.push_back("## First message\n" + format::format_message_for_compacting(messages.front()));
      if (messages.size() >= 2) {
        parts.push_back(fmt::format("\n*({} messages omitted)*\n", messages.size() - 2));
        parts.push_back("## Last message\n" + format::format_message_for_compacting(messages.back()));
      }
    }
  } else if (mode == "summarize") {
    if (!target->conversation || target->conversation->messages().empty()) {
      parts.emplace_back("No messages to summarize.");
    } else {
      auto summary = summarize_conversation(caller_id, *target->conversation);
      if (!summary) return std::unexpected(std::move(summary.error()));
      parts.push_back("## Summary\n\n" + *summary);
    }
  } else {
    return std::unexpected("Unknown mode '" + mode + "'. Use 'first_last' or 'summarize'.");
  }

  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

base::Expected<std::string, std::string> OrchestratorClient::summarize_conversation(
    const std::string& caller_id, const conversation::Conversation& conversation) const {
  auto provider = get_provider();
  if (!provider) return std::unexpected(std::move(provider.error()));

  std::string rendered;
  bool first = true;
  for (const auto& message : visible_messages(conversation)) {
    if (!first) rendered += '\n';
    first = false;
    context_management::format::append_message_for_compacting(rendered, message);
  }
  const std::vector<conversation::Message> messages{conversation::Message::user().with_text(
      fmt::format("Summarize this conversation ({} messages):\n\n{}", conversation.messages().size(), rendered))};

  auto settings = context_.model_config_for_session(caller_id);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const auto model_config =
      std::move(*settings).with_thinking_effort(provider_types::ThinkingEffort::Off).with_prompt_cache_disabled();

  auto reply = session_context::with_session_id(caller_id, [&] {
    return (*provider)->complete(model_config, kSummarySystemPrompt, messages, {}, base::CancellationToken());
  });
  if (!reply) return std::unexpected("LLM summarization failed: " + reply.error().display());

  std::string summary;
  first = true;
  for (const auto& block : reply->first.content)
    if (const auto* text = block.as<mcp::TextContent>()) {
      if (!first) summary += '\n';
      first = false;
      summary += text->text;
    }
  return summary;
}

HandlerResult OrchestratorClient::handle_start_agent(const std::string& caller_id,
                                                     const std::optional<Json>& arguments) const {
  if (auto allowed = authorize_start_agent(caller_id); !allowed) return std::unexpected(std::move(allowed.error()));
  auto caller = caller_session(caller_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  if (!arguments) return std::unexpected("Missing arguments");
  auto working_dir = extract_string(*arguments, "working_dir");
  if (!working_dir) return std::unexpected(std::move(working_dir.error()));
  const std::string name = optional_string(arguments, "name").value_or("Orchestrated Agent");

  fs::path requested(*working_dir);
  if (requested.is_relative()) requested = caller->working_dir / requested;
  std::error_code ec;
  const fs::path dir = fs::canonical(requested, ec);
  if (ec) return std::unexpected("Invalid working directory '" + *working_dir + "': " + ec.message());
  if (!fs::is_directory(dir, ec)) return std::unexpected("'" + *working_dir + "' is not a directory");

  // Nobody watches a started agent; it gets no more freedom than the
  // session that started it.
  auto created = context_.session_manager->create_session(dir, name, SessionType::User, caller->nuvex_mode, {});
  if (!created) return std::unexpected("Failed to create session: " + created.error().message());
  const std::string id = created->id;

  // A failure from here on would leave a session every later listing shows
  // (and an agent in the cache) although the tool reported failure: both go.
  std::shared_ptr<AgentManager> manager;
  const auto roll_back = [&](std::string failure) -> HandlerResult {
    if (manager) manager->remove_session_if_loaded(id);
    if (auto deleted = context_.session_manager->delete_session(id, {}); !deleted)
      base::log::warn(fmt::format("Failed to remove the session {} of an agent that did not start: {}", id,
                                  deleted.error().full_message()));
    return std::unexpected(std::move(failure));
  };

  auto got_manager = get_agent_manager();
  if (!got_manager) return roll_back(std::move(got_manager.error()));
  manager = std::move(*got_manager);
  auto agent = manager->get_or_create_agent(id);
  if (!agent) return roll_back("Failed to create agent: " + agent.error().message());

  auto provider = get_provider();
  if (!provider) return roll_back(std::move(provider.error()));
  const auto extensions = extensions_for_other_agent(*caller);
  auto model_config = context_.model_config_for_session(caller_id);
  if (!model_config) return roll_back(std::move(model_config.error()));
  auto own = providers::init::create((*provider)->get_name(), extensions);
  if (!own) return roll_back("Failed to create provider for new agent: " + own.error().message());
  if (auto installed = (*agent)->update_provider(std::move(*own), std::move(*model_config), id); !installed)
    return roll_back("Failed to set provider on new agent: " + installed.error().message());

  return "Started agent session '" + name + "' with ID: " + id +
         "\n\nUse send_message with this session_id to interact with it.";
}

HandlerResult OrchestratorClient::handle_interrupt_agent(const std::optional<Json>& arguments) const {
  if (!arguments) return std::unexpected("Missing arguments");
  auto id = extract_string(*arguments, "session_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto manager = get_agent_manager();
  if (!manager) return std::unexpected(std::move(manager.error()));
  if (auto cancelled = (*manager)->cancel_session(*id); !cancelled)
    return std::unexpected("Failed to interrupt session '" + *id + "': " + cancelled.error().message());
  return "Interrupted agent session '" + *id + "'.";
}

}  // namespace nuvex::execution::orchestrator
