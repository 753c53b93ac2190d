#include "cli/commands/session/session_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/session/diagnostics_report.hpp"
#include "core/session/export_html.hpp"
#include "core/session/export_markdown.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/import_formats.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "term/confirm.hpp"
#include "term/style.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::commands::session {

namespace fs = std::filesystem;
using nuvex::session::SessionManager;
using nuvex::session::SessionType;

namespace {

constexpr SessionType kListedTypes[] = {SessionType::User, SessionType::Scheduled};

void print_line(std::string_view line) { term::write_line(term::Stream::Out, line); }

base::Error system_error(int err) { return base::Error(std::error_code(err, std::system_category()).message()); }

std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// A session's name may be the model's own title for it, and its folder a
// cloned repository's: both are shown without their control characters.
std::string shown(std::string_view text) { return cli::output::sanitize_terminal_line(text); }

std::string removal_label(const Session& session) {
  const std::string name = session.name.empty() ? "(no name)" : shown(session.name);
  return time_text(session_activity_at(session)) + " - " + conversation::safe_truncate(name, 60) + " (" + session.id +
         ") - " + shown(display_path_with_tilde(session.working_dir));
}

}  // namespace

// --- small pieces -------------------------------------------------------------

base::Result<bool> write_line_or_broken_pipe_ok(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  const int err = base::write_all(fd, text);
  if (err == 0) return true;
  if (err == EPIPE) return false;
  return std::unexpected(system_error(err));
}

std::string display_path_with_tilde(const fs::path& path) {
  const char* home_env = std::getenv("HOME");
  const std::string text = path_text(path);
  if (!home_env || !*home_env) return text;
  const fs::path home(home_env);
  auto p = path.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++p) {
    if (h->empty() && std::next(h) == home.end()) break;  // a home given with a trailing slash
    if (p == path.end() || *p != *h) return text;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return "~/" + path_text(rest);
}

TimePoint session_activity_at(const Session& session) { return session.last_message_at.value_or(session.updated_at); }

std::string time_text(TimePoint t) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}", seconds);
  if (nanos == 0) return text + " UTC";
  if (nanos % 1'000'000 == 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + " UTC";
}

base::Result<base::Fd> open_diagnostics_output(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(system_error(errno));
  // An existing file keeps its mode through O_TRUNC; the report may hold
  // paths and logs, so it is narrowed as well.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(system_error(errno));
  return fd;
}

// --- list ---------------------------------------------------------------------

base::Result<void> handle_session_list(std::string_view format, bool ascending,
                                       const std::optional<fs::path>& working_dir, std::optional<std::size_t> limit) {
  auto manager = NUVEX_TRY(SessionManager::instance());
  std::vector<Session> sessions;
  if (!working_dir && !ascending && limit) {
    nuvex::session::SessionListQuery query;
    query.limit = *limit;
    query.session_types = std::vector<SessionType>(std::begin(kListedTypes), std::end(kListedTypes));
    sessions = NUVEX_TRY(manager.storage()->list_sessions_matching(query, {}));
  } else {
    sessions = NUVEX_TRY(manager.list_sessions({}));
  }

  // Sessions are not assignable (their model settings hold an ordered map),
  // so the filter and the sort work on indices.
  std::vector<std::size_t> order;
  const std::string filter = working_dir ? base::to_lower(path_text(*working_dir)) : std::string();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (filter.empty() || base::to_lower(path_text(sessions[i].working_dir)).find(filter) != std::string::npos) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ta = session_activity_at(sessions[a]);
    const auto tb = session_activity_at(sessions[b]);
    return ascending ? ta < tb : ta > tb;
  });
  if (limit && order.size() > *limit) order.resize(*limit);

  static std::mutex stdout_lock;
  const std::lock_guard lock(stdout_lock);
  auto line = [](std::string_view text) { return write_line_or_broken_pipe_ok(STDOUT_FILENO, text); };
  if (format == "json") {
    base::Json array = base::Json::array();
    for (std::size_t i : order) array.push_back(NUVEX_TRY(nuvex::session::session_to_json(sessions[i])));
    NUVEX_TRY(line(base::to_compact(array)));
    return {};
  }
  if (order.empty()) {
    NUVEX_TRY(line("No sessions found"));
    return {};
  }
  if (!NUVEX_TRY(line("Available sessions:"))) return {};
  for (std::size_t i : order) {
    const Session& s = sessions[i];
    const std::string text = s.id + " - " + shown(s.name) + " - " + time_text(session_activity_at(s)) + " - " +
                             shown(display_path_with_tilde(s.working_dir));
    if (!NUVEX_TRY(line(text))) return {};
  }
  return {};
}

// --- remove -------------------------------------------------------------------

base::Result<std::vector<Session>> prompt_interactive_session_removal(const std::vector<Session>& sessions) {
  std::unordered_map<std::string, Session> by_label;
  for (const auto& s : sessions) {
    // A later session with an equal label replaces the earlier one.
    std::string label = removal_label(s);
    by_label.erase(label);
    by_label.emplace(std::move(label), s);
  }
  std::vector<term::Choice> rows;
  rows.reserve(by_label.size());
  for (const auto& [label, s] : by_label) rows.push_back(term::Choice{label, label, {}});
  const auto chosen = NUVEX_TRY(
      term::multiselect("Select sessions to delete (use spacebar, Enter to confirm, Ctrl+C to cancel):", rows));
  std::vector<Session> out;
  for (const auto& label : chosen) {
    if (auto it = by_label.find(label); it != by_label.end()) out.push_back(it->second);
  }
  return out;
}

base::Result<void> remove_sessions(const std::vector<Session>& sessions) {
  print_line("The following sessions will be removed:");
  for (const auto& s : sessions) {
    print_line("- " + s.id + " " + shown(s.name) + " (" + shown(display_path_with_tilde(s.working_dir)) + ")");
  }
  const bool yes = NUVEX_TRY(term::confirm("Are you sure you want to delete these sessions?", false));
  if (!yes) {
    print_line("Skipping deletion of the sessions.");
    return {};
  }
  auto manager = NUVEX_TRY(SessionManager::instance());
  for (const auto& s : sessions) {
    NUVEX_TRY(manager.delete_session(s.id, {}));
    print_line("Session `" + s.id + "` removed.");
  }
  return {};
}

base::Result<void> handle_session_remove(const std::optional<std::string>& session_id,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& regex) {
  auto manager = NUVEX_TRY(SessionManager::instance());
  std::vector<Session> chosen;
  if (session_id) {
    auto session = manager.get_session(*session_id, false, {});
    if (!session) return base::fail("Session ID '" + *session_id + "' not found.");
    chosen.push_back(std::move(*session));
  } else if (name) {
    auto all = NUVEX_TRY(manager.storage()->list_sessions_matching(nuvex::session::SessionListQuery{}, {}));
    auto it = std::find_if(all.begin(), all.end(), [&](const Session& s) { return s.name == *name; });
    if (it == all.end()) return base::fail("Session with name '" + *name + "' not found.");
    chosen.push_back(std::move(*it));
  } else if (regex) {
    auto compiled = base::Regex::compile(*regex);
    if (!compiled) {
      return std::unexpected(base::Error("Invalid regex pattern '" + *regex + "'").caused_by(compiled.error()));
    }
    for (auto& s : NUVEX_TRY(manager.list_sessions({}))) {
      if (compiled->is_match(s.id)) chosen.push_back(std::move(s));
    }
    if (chosen.empty()) {
      print_line("Regex string '" + *regex + "' does not match any sessions");
      return {};
    }
  } else {
    auto all = NUVEX_TRY(manager.list_sessions({}));
    if (all.empty()) return base::fail("No sessions found.");
    chosen = NUVEX_TRY(prompt_interactive_session_removal(all));
    if (chosen.empty()) return {};
  }
  return remove_sessions(chosen);
}

// --- export -------------------------------------------------------------------

base::Result<void> handle_session_export(std::string_view session_id, const std::optional<fs::path>& output,
                                         std::string_view format) {
  auto manager = NUVEX_TRY(SessionManager::instance());
  auto session = manager.get_session(session_id, true, {});
  if (!session) {
    return base::fail("Session '" + std::string(session_id) +
                      "' not found or failed to read: " + session.error().message());
  }
  std::string text;
  if (format == "markdown") {
    if (!session->conversation) return base::fail("Session has no messages");
    text = nuvex::session::export_session_to_markdown(session->conversation->user_visible_messages(), session->name);
  } else if (format == "json") {
    text = NUVEX_TRY(nuvex::session::write_session_pretty(*session));
  } else if (format == "yaml") {
    text = NUVEX_TRY(nuvex::session::write_session_yaml(*session));
  } else if (format == "html") {
    text = NUVEX_TRY(nuvex::session::export_session_to_html(*session));
  } else {
    return base::fail("Unsupported format: " + std::string(format));
  }

  if (!output) {
    // On a terminal the Markdown and HTML pages are read, not kept: the
    // session's name and its messages hold text from the model. JSON and
    // YAML escape control characters themselves.
    if ((format == "markdown" || format == "html") && ::isatty(STDOUT_FILENO) == 1)
      text = cli::output::clean_terminal_text(text);
    term::write_direct(term::Stream::Out, text + "\n");
    return {};
  }
  std::error_code ec;
  const fs::path target = fs::absolute(*output, ec);
  auto written = ec ? base::Result<void>(std::unexpected(base::Error(ec.message())))
                    : base::write_file_atomically(target, text, base::FileMode::KeepExisting);
  if (!written) {
    return std::unexpected(
        base::Error("Failed to write to output file: " + path_text(*output)).caused_by(written.error()));
  }
  print_line("Session exported to " + path_text(*output));
  return {};
}

// --- import -------------------------------------------------------------------

// More than any session this program exports: thousands of messages with
// their images stay far below it.
constexpr std::size_t kImportMaxBytes = std::size_t{256} << 20;

base::Result<void> handle_session_import(std::string_view input) {
  auto text = base::read_file_within(fs::path(std::string(input)), kImportMaxBytes);
  if (text && !base::is_valid_utf8(*text)) text = base::fail("stream did not contain valid UTF-8");
  if (!text) {
    return std::unexpected(
        base::Error("Failed to read session import file: " + std::string(input)).caused_by(text.error()));
  }
  namespace import_formats = nuvex::session::import_formats;
  // A text of no format falls back to the own JSON; naming that would claim
  // a detection that did not happen.
  const auto format = import_formats::detect_format(*text);
  if (import_formats::is_recognised(*text, format)) {
    print_line("Detected format: " + std::string(import_formats::display_name(format)));
  }
  auto manager = NUVEX_TRY(SessionManager::instance());
  auto stored = manager.storage()->import_session(*text, SessionType::User, {});
  if (!stored) {
    return std::unexpected(
        base::Error("Failed to import session from " + std::string(input)).caused_by(std::move(stored).error()));
  }
  print_line("Session imported:");
  print_line(stored->id + " - " + shown(stored->name));
  if (auto held = nuvex::session::HeldBackExtensionsState::from_extension_data(stored->extension_data)) {
    for (const auto& extension : held->extensions) print_line(shown(nuvex::session::held_back_notice(extension)));
  }
  return {};
}

// --- diagnostics ------------------------------------------------------------------

base::Result<void> handle_diagnostics(std::string_view session_id, const std::optional<std::string>& output) {
  const std::string id(session_id);
  print_line("Generating diagnostics report for session '" + id + "'...");
  auto manager = NUVEX_TRY(SessionManager::instance());
  auto report = nuvex::session::generate_diagnostics(manager, id, nuvex::session::DiagnosticsLevel::Full);
  if (!report) {
    return std::unexpected(
        base::Error("Failed to generate diagnostics report for session '" + id + "'").caused_by(report.error()));
  }
  std::string bytes;
  try {
    bytes = nuvex::session::to_json(*report).dump(2, ' ', false, base::Json::error_handler_t::strict);
  } catch (const base::Json::exception& e) {
    return std::unexpected(
        base::Error("Failed to serialize diagnostics report").caused_by(base::Error(base::json_library_error_text(e))));
  }
  const std::string file = output ? *output : "diagnostics_" + id + ".json";
  auto fd = open_diagnostics_output(file);
  if (!fd) return std::unexpected(base::Error("Failed to create output file: " + file).caused_by(fd.error()));
  if (const int err = base::write_all(fd->get(), bytes); err != 0) {
    return std::unexpected(base::Error("Failed to write diagnostics data").caused_by(system_error(err)));
  }
  print_line("Diagnostics report saved to: " + file);
  return {};
}

// --- rename -------------------------------------------------------------------

base::Result<void> handle_session_rename(std::string_view session_id, std::string_view new_name) {
  const std::string name(base::trim_white_space(new_name));
  if (name.empty()) return base::fail("Session name cannot be empty");
  auto manager = NUVEX_TRY(SessionManager::instance());
  NUVEX_TRY(manager.update(session_id).user_provided_name(name).apply({}));
  print_line("Session `" + std::string(session_id) + "` renamed to '" + name + "'.");
  return {};
}

}  // namespace nuvex::cli::commands::session
