#pragma once

// The diagnostics report of one session: what a maintainer needs to
// understand a problem, gathered into one JSON document meant for sharing.
// Every text it quotes passes through secret redaction before it goes in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/diagnostics/system_info.hpp"

namespace nuvex::session {

class SessionManager;

enum class DiagnosticsLevel { Summary, Full };
// "summary", "full"
std::string_view to_string(DiagnosticsLevel level);
std::optional<DiagnosticsLevel> parse_diagnostics_level(std::string_view text);

struct DiagnosticsConfig {
  std::string config_path;
  std::optional<std::string> config_yaml;
  bool truncated = false;
};

struct DiagnosticsTextFile {
  std::string path;
  std::string content;
  bool truncated = false;
};

struct DiagnosticsLogs {
  std::vector<DiagnosticsTextFile> cli;
  std::vector<DiagnosticsTextFile> llm;
};

struct DiagnosticsPrompt {
  std::string name;
  std::string content;
};

struct DiagnosticsScheduledRecipe {
  std::string path;
  std::string content;
};

struct DiagnosticsError {
  std::optional<std::string> path;
  std::string message;
};

struct DiagnosticsReport {
  std::uint32_t schema_version = 1;
  std::string generated_at;
  DiagnosticsLevel level = DiagnosticsLevel::Summary;
  diagnostics::SystemInfo system;
  std::optional<DiagnosticsConfig> config;
  std::vector<std::string> enabled_extensions;
  std::optional<base::Json> session;
  DiagnosticsLogs logs;
  std::vector<DiagnosticsPrompt> prompts;
  std::optional<base::Json> schedule;
  std::vector<DiagnosticsScheduledRecipe> scheduled_recipes;
  std::vector<DiagnosticsError> errors;
};

// Every key, in the report's fixed order, absent values as null.
base::Json to_json(const DiagnosticsReport& report);

// At level full, fails when the session cannot be read or the scheduled
// recipes folder cannot be listed; everything else degrades into the report.
base::Result<DiagnosticsReport> generate_diagnostics(const SessionManager& sessions, std::string_view session_id,
                                                     DiagnosticsLevel level, const base::CancellationToken& token = {});

// Writes the report as indented JSON, owner-only, replacing `path` whole.
base::Result<void> write_diagnostics_report(const DiagnosticsReport& report, const std::filesystem::path& path);

// --- Readers of the log folder ----------------------------------------------

// Whether `text` carries the omission marker of a capped read.
bool was_truncated(std::string_view text);

// N of a file named "llm_request.<N>.jsonl".
std::optional<std::uint64_t> llm_log_index(const std::filesystem::path& path);

// Up to ten request logs of the state directory's "logs" folder: the
// numbered ones lowest first, then the others newest first.
std::vector<std::filesystem::path> recent_llm_log_paths();

}  // namespace nuvex::session
