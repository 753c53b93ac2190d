// `/doctor`: checks the provider, then hands the model what it needs to look
// into the setup with the developer tools: the system, the settings file and
// the newest logs.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "core/agents/agent.hpp"
#include "core/diagnostics/log_files.hpp"
#include "core/diagnostics/redact.hpp"
#include "core/diagnostics/system_info.hpp"
#include "core/otel/sink_slot.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/execute_commands.hpp"

namespace nuvex::turn {

namespace {

using conversation::Message;

constexpr std::size_t kCliLogLines = 50;
constexpr std::size_t kRequestLogCap = 10000;

constexpr std::string_view kDeveloperRequired =
    "**Nuvex Doctor**\n\n`/doctor` requires the Developer extension, but it is disabled for this session.\n\n"
    "Enable it for this session and run `/doctor` again:\n- CLI: `/builtin developer`\n- Vodever: select "
    "**Developer** in the session extension selector.";

constexpr std::string_view kClosing =
    "\nUse your tools to investigate what might be wrong. Check if common developer tools are available (git, etc.) "
    "and report what you find.";

otel::SinkSlot<WorkingProviderCheck>& working_provider_check_slot() {
  static otel::SinkSlot<WorkingProviderCheck> slot;
  return slot;
}

bool is_developer_extension(const config::ExtensionConfig& extension) {
  const bool builtin_or_platform =
      extension.as<config::ExtensionConfig::Builtin>() || extension.as<config::ExtensionConfig::Platform>();
  return builtin_or_platform && extension.key() == "developer";
}

void append_fenced(std::string& text, std::string_view title, std::string_view content) {
  text += fmt::format("\n{}\n```\n{}\n```\n", title, content);
}

}  // namespace

WorkingProviderCheck set_working_provider_check(WorkingProviderCheck check) {
  return working_provider_check_slot().set(std::move(check));
}

namespace doctor {

base::Result<Message> run(Agent& agent, std::string_view session_id) {
  if (std::ranges::none_of(agent.extensions()->get_extension_configs(), is_developer_extension))
    return Message::assistant().with_text(kDeveloperRequired);

  if (auto check = working_provider_check_slot().get(); check && *check) {
    if (auto report = NUVEX_TRY((*check)(agent, session_id))) return std::move(*report);
  } else {
    base::log::warn("No working-provider check is installed; /doctor skips it");
  }

  const auto info = diagnostics::SystemInfo::collect();
  std::vector<std::string> keys;
  for (const auto& extension : agent.extensions()->get_extension_configs()) keys.push_back(extension.key());

  std::string text = "I ran /doctor because something seems off. Here's my system info:\n\n" + info.to_text();
  text += "\nLoaded extensions: ";
  text += keys.empty() ? std::string("none") : fmt::format("{}", fmt::join(keys, ", "));
  text += "\nConfig file: " + diagnostics::config_path().string() + "\n";

  // Both logs may carry credentials (debug lines with headers, URLs with
  // keys), and this text goes to the model: redact before anything else,
  // and before capping so no half of a secret survives at a cut.
  const auto cli_logs = diagnostics::recent_cli_log_paths();
  if (!cli_logs.empty()) {
    if (auto tail = diagnostics::read_tail(cli_logs.front(), kCliLogLines))
      append_fenced(text, "Recent CLI log:", diagnostics::redact_secrets(*tail));
  }
  if (auto path = diagnostics::latest_llm_log_path()) {
    if (auto log = diagnostics::read_text(*path))
      append_fenced(text,
                    "Last LLM request log:", diagnostics::cap_text(diagnostics::redact_secrets(*log), kRequestLogCap));
  }
  text += kClosing;
  return Message::user().with_text(text);
}

}  // namespace doctor

}  // namespace nuvex::turn
