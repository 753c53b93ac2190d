#include "core/session/diagnostics_report.hpp"

#include "core/session/session_manager.hpp"

namespace nuvex::session {

std::string_view to_string(DiagnosticsLevel level) { return level == DiagnosticsLevel::Full ? "full" : "summary"; }
std::optional<DiagnosticsLevel> parse_diagnostics_level(std::string_view text) {
  if (text == "summary") return DiagnosticsLevel::Summary;
  if (text == "full") return DiagnosticsLevel::Full;
  return std::nullopt;
}
base::Json to_json(const DiagnosticsReport&) { return base::Json::object(); }
base::Result<DiagnosticsReport> generate_diagnostics(const SessionManager&, std::string_view, DiagnosticsLevel level,
                                                     const base::CancellationToken&) {
  DiagnosticsReport report;
  report.level = level;
  return report;
}
base::Result<void> write_diagnostics_report(const DiagnosticsReport&, const std::filesystem::path&) { return {}; }
bool was_truncated(std::string_view) { return false; }
std::optional<std::uint64_t> llm_log_index(const std::filesystem::path&) { return std::nullopt; }
std::vector<std::filesystem::path> recent_llm_log_paths() { return {}; }

}  // namespace nuvex::session
