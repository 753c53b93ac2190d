#include "cli/session_picker.hpp"

#include <chrono>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cli/session/output/terminal_text.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli::commands::session {

namespace {

constexpr std::size_t kMaxNameChars = 60;

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] UTC".
std::string utc_text(nuvex::session::TimePoint t) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}", seconds);
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + " UTC";
}

}  // namespace

std::string session_picker_label(const nuvex::session::Session& session) {
  // The name may be the model's own title for the session.
  const std::string name = session.name.empty() ? "(no name)" : output::sanitize_terminal_line(session.name);
  return utc_text(session.updated_at) + " - " + conversation::safe_truncate(name, kMaxNameChars) + " (" + session.id +
         ")";
}

base::Result<std::string> prompt_interactive_session_selection() {
  auto manager = NUVEX_TRY(nuvex::session::SessionManager::instance());
  auto sessions = NUVEX_TRY(manager.list_sessions({}));
  if (sessions.empty()) return base::fail("No sessions found");

  std::unordered_map<std::string, nuvex::session::Session> by_label;
  for (auto& session : sessions) {
    auto label = session_picker_label(session);
    by_label.insert_or_assign(std::move(label), std::move(session));
  }
  std::vector<std::string> items;
  items.reserve(by_label.size() + 1);
  for (const auto& [label, session] : by_label) items.push_back(label);
  items.emplace_back("Cancel");

  const std::size_t chosen = NUVEX_TRY(term::select("Select a session", items));
  if (chosen + 1 == items.size()) return base::fail("No session selected");
  const auto it = by_label.find(items[chosen]);
  if (it == by_label.end()) return base::fail("Invalid selection");
  return it->second.id;
}

}  // namespace nuvex::cli::commands::session
