#include "cli/commands/term/term_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

#include "base/overloaded.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "cli/commands/current_dir.hpp"
#include "cli/commands/term/init_script.hpp"
#include "cli/session/builder.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/session/session_manager.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli::term_command {

namespace {

using conversation::Message;
using session::SessionType;

constexpr const char* kSessionVariable = "AGENT_SESSION_ID";
constexpr const char* kDefaultName = "Nuvex Term Session";
constexpr std::size_t kFallbackContextLimit = 128000;
constexpr int kGaugeMarks = 5;

std::string program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return "nuvex";
  return base::to_valid_utf8(path.native());
}

base::Result<void> handle_init(const TermCommand::Init& init) {
  auto sessions = NUVEX_TRY(session::SessionManager::instance());
  const auto dir = NUVEX_TRY(current_dir());
  const base::CancellationToken token;

  std::optional<std::string> session_id;
  if (init.name) {
    const auto listed = NUVEX_TRY(sessions.list_sessions_by_types(std::array{SessionType::Terminal}, token));
    const auto found = std::ranges::find(listed, *init.name, &session::Session::name);
    if (found != listed.end()) session_id = found->id;
  }
  if (!session_id) {
    const auto mode = config::Config::global().get_nuvex_mode().value_or(conversation::NuvexMode::Auto);
    session::Session created;
    if (init.name) {
      // Created with the user's name in the same transaction.
      created = NUVEX_TRY(sessions.create_session(
          dir, kDefaultName, SessionType::Terminal, mode,
          [&](session::SessionUpdateBuilder b) { return std::move(b).user_provided_name(*init.name); }, token));
    } else {
      created = NUVEX_TRY(sessions.create_session(dir, kDefaultName, SessionType::Terminal, mode, token));
    }
    session_id = created.id;
  }
  term::write_direct(term::Stream::Out,
                     render_term_init_script(init.shell, *session_id, program_path(), init.default_) + "\n");
  return {};
}

base::Result<void> handle_log(const TermCommand::Log& log) {
  const auto session_id = base::env_utf8(kSessionVariable);
  if (!session_id)
    return base::fail(
        "AGENT_SESSION_ID not set. Initialize terminal integration with `nuvex term init <shell>` and reload your "
        "shell first.");
  Message message;
  message.id = Message::generate_id();
  message.role = conversation::Role::User;
  message.created = base::unix_now_millis();
  // The command exactly as the shell ran it.
  message.content.push_back(conversation::MessageContentBlock::text(log.command));
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  auto sessions = NUVEX_TRY(session::SessionManager::instance());
  return sessions.add_message(*session_id, message, base::CancellationToken());
}

// The user messages at the end of the conversation, newest first.
std::vector<Message> trailing_user_messages(const session::Session& session) {
  std::vector<Message> out;
  if (!session.conversation) return out;
  const auto& messages = session.conversation->messages();
  for (auto it = messages.rbegin(); it != messages.rend() && it->role == conversation::Role::User; ++it)
    out.push_back(*it);
  return out;
}

base::Result<void> handle_run(const TermCommand::Run& run) {
  std::string prompt = fmt::format("{}", fmt::join(run.prompt, " "));
  const auto session_id = base::env_utf8(kSessionVariable);
  if (!session_id)
    return base::fail(
        "AGENT_SESSION_ID not set.\n\nInitialize terminal integration with `nuvex term init <shell>` in your shell "
        "profile, then restart or reload that shell.");
  const base::CancellationToken token;
  auto sessions = NUVEX_TRY(session::SessionManager::instance());
  NUVEX_TRY(sessions.update(*session_id).working_dir(NUVEX_TRY(current_dir())).apply(token));
  const auto session = NUVEX_TRY(sessions.get_session(*session_id, true, token));

  // The recorded commands leave the conversation and reach the model once,
  // inside this prompt. They go before the run, so a run that fails leaves
  // its own prompt to the next run's history.
  const auto taken = trailing_user_messages(session);
  if (!taken.empty()) {
    const Message& earliest = taken.back();
    if (earliest.id) {
      NUVEX_TRY(sessions.storage()->truncate_conversation_from_message(*session_id, *earliest.id, token));
    } else {
      NUVEX_TRY(sessions.truncate_conversation(*session_id, earliest.created, token));
    }
  }
  if (auto history = shell_history_text(taken))
    prompt = fmt::format("<shell_history>\n{}\n</shell_history>\n\n{}", *history, prompt);

  SessionBuilderConfig config;
  config.session_id = *session_id;
  config.resume = true;
  config.interactive = false;
  config.quiet = true;
  // A failed build is this command's error, printed by the top level.
  auto cli_session = NUVEX_TRY(try_build_session(std::move(config)));
  return cli_session->headless(std::move(prompt));
}

// "claude-sonnet" of "anthropic/nuvex-claude-sonnet".
std::string short_model_name(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with("nuvex-")) name.remove_prefix(6);
  return std::string(name);
}

int filled_marks(std::int64_t tokens, std::size_t limit) {
  if (limit == 0) return 0;
  const auto percent = std::llround(static_cast<double>(tokens) * 100.0 / static_cast<double>(limit));
  return static_cast<int>(std::clamp<long long>(percent / 20, 0, kGaugeMarks));
}

base::Result<void> handle_info() {
  const auto session_id = base::env_utf8(kSessionVariable);
  if (!session_id) return {};
  std::optional<session::Session> session;
  if (auto sessions = session::SessionManager::instance()) {
    if (auto record = sessions->get_session_record(*session_id, base::CancellationToken()))
      session = std::move(*record);
  }

  std::string model = "?";
  if (session && session->model_config) {
    model = session->model_config->model_name;
  } else if (auto configured = config::Config::global().get_nuvex_model()) {
    model = std::move(*configured);
  }
  std::size_t limit = kFallbackContextLimit;
  if (session && session->provider_name && session->model_config)
    limit = context_limit::get_local_context_limit(*session->provider_name, session->model_config->model_name)
                .value_or(kFallbackContextLimit);
  const std::int64_t tokens = session ? session->usage.total_tokens.value_or(0) : 0;

  const int filled = filled_marks(tokens, limit);
  std::string line;
  for (int i = 0; i < kGaugeMarks; ++i) line += i < filled ? "●" : "○";
  term::write_direct(term::Stream::Out, line + " " + short_model_name(model) + "\n");
  return {};
}

}  // namespace

base::Result<void> handle_term_subcommand(const TermCommand& command) {
  return std::visit(base::Overloaded{
                        [](const TermCommand::Init& c) { return handle_init(c); },
                        [](const TermCommand::Log& c) { return handle_log(c); },
                        [](const TermCommand::Run& c) { return handle_run(c); },
                        [](const TermCommand::Info&) { return handle_info(); },
                    },
                    command.value);
}

}  // namespace nuvex::cli::term_command
