#include "cli/session_id.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::cli {

namespace fs = std::filesystem;

namespace {

base::Result<std::string> id_from_path(const fs::path& path) {
  // "/a/b/" names "b", as its last component; "/" and ".." name nothing.
  fs::path last = path;
  if (last.has_relative_path() && last.filename().empty()) last = last.parent_path();
  const fs::path name = last.has_relative_path() ? last.filename() : fs::path();
  const fs::path stem = name == ".." ? fs::path() : name.stem();
  if (stem.empty() || !base::is_valid_utf8(stem.native()))
    return base::fail("Could not extract session ID from path: " + base::debug_quoted(path.native()));
  return stem.native();
}

base::Result<std::string> find_by_name(const session::SessionManager& manager, const std::string& name) {
  const auto sessions = NUVEX_TRY(manager.list_sessions(base::CancellationToken()));
  for (const auto& s : sessions)
    if (s.name == name || s.id == name) return s.id;
  return base::fail("No session found with name '" + name + "'");
}

base::Result<fs::path> current_dir() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  if (ec) return base::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return dir;
}

}  // namespace

base::Result<std::string> lookup_session_id(const Identifier& identifier) {
  if (identifier.session_id) return *identifier.session_id;
  if (identifier.name) {
    auto manager = NUVEX_TRY(session::SessionManager::instance());
    return find_by_name(manager, *identifier.name);
  }
  if (identifier.path) return id_from_path(*identifier.path);
  return base::fail("No identifier provided");
}

base::Result<SessionTarget> resolve_session_target(const std::optional<Identifier>& identifier, bool resume,
                                                   bool no_session) {
  if (no_session) return SessionTarget{};
  if (!identifier && resume) {
    auto manager = NUVEX_TRY(session::SessionManager::instance());
    constexpr std::array types{session::SessionType::User};
    const auto sessions = NUVEX_TRY(manager.list_sessions_by_types(types, base::CancellationToken()));
    if (sessions.empty()) return base::fail("No session found to resume");
    return SessionTarget{sessions.front().id, std::nullopt};
  }
  if (!resume) {
    if (identifier && identifier->session_id) return base::fail("Cannot use --session-id without --resume");
    const std::optional<std::string> name = identifier ? identifier->name : std::nullopt;
    return SessionTarget{std::nullopt, NewSession{name.value_or(std::string(kDefaultSessionName)), name.has_value(),
                                                  session::SessionType::User}};
  }
  if (identifier->session_id) return SessionTarget{*identifier->session_id, std::nullopt};
  if (identifier->name) {
    auto manager = NUVEX_TRY(session::SessionManager::instance());
    return SessionTarget{NUVEX_TRY(find_by_name(manager, *identifier->name)), std::nullopt};
  }
  if (identifier->path) return SessionTarget{NUVEX_TRY(id_from_path(*identifier->path)), std::nullopt};
  return base::fail("Invalid identifier");
}

base::Result<std::optional<std::string>> get_or_create_session_id(const std::optional<Identifier>& identifier,
                                                                  bool resume, bool no_session,
                                                                  conversation::NuvexMode mode) {
  auto target = NUVEX_TRY(resolve_session_target(identifier, resume, no_session));
  if (!target.create) return std::move(target.id);
  const fs::path dir = NUVEX_TRY(current_dir());
  auto manager = NUVEX_TRY(session::SessionManager::instance());
  const NewSession& spec = *target.create;
  const auto created = NUVEX_TRY(manager.create_session(
      dir, spec.name, spec.type, mode,
      [&](session::SessionUpdateBuilder fields) {
        return spec.user_named ? std::move(fields).user_provided_name(spec.name) : std::move(fields);
      },
      base::CancellationToken()));
  return created.id;
}

void log_headless_session_started(std::string_view session_type) {
  base::log::write(
      kCliTarget, base::log::Level::Info, "Headless session started",
      {{"monotonic_counter.nuvex.session_starts", 1}, {"session_type", session_type}, {"interactive", "false"}});
}

void log_session_completion(CliSession& session, std::chrono::steady_clock::time_point start,
                            std::string_view session_type, bool success) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::int32_t total_tokens = 0;
  std::uint64_t message_count = 0;
  if (auto record = session.get_session()) {
    total_tokens = record->usage.total_tokens.value_or(0);
    message_count = record->message_count;
  }
  const auto duration = static_cast<std::int64_t>(duration_ms);
  const auto tokens = static_cast<std::int64_t>(total_tokens);
  base::log::write(kCliTarget, base::log::Level::Info, "Session completed",
                   {{"monotonic_counter.nuvex.session_completions", 1},
                    {"session_type", session_type},
                    {"exit_type", success ? "normal" : "error"},
                    {"duration_ms", duration},
                    {"total_tokens", tokens},
                    {"message_count", static_cast<std::int64_t>(message_count)}});
  base::log::write(kCliTarget, base::log::Level::Info, "Session duration",
                   {{"monotonic_counter.nuvex.session_duration_ms", duration}, {"session_type", session_type}});
  if (total_tokens > 0)
    base::log::write(kCliTarget, base::log::Level::Info, "Session tokens",
                     {{"monotonic_counter.nuvex.session_tokens", tokens}, {"session_type", session_type}});
}

}  // namespace nuvex::cli
