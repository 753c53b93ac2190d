#pragma once

// The files a problem report quotes: the settings file, the newest terminal
// session logs and the newest model-request log, read within limits so a
// report stays small.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::diagnostics {

// "config.yaml" in the configuration directory.
std::filesystem::path config_path();

// The whole file when it is UTF-8 text; nothing otherwise.
std::optional<std::string> read_text(const std::filesystem::path& path);

// `text` when it has at most `cap` bytes; otherwise its first and last half
// of the cap (cut at whole characters) around
// "\n\n... (<omitted bytes> bytes omitted) ...\n\n".
std::string cap_text(std::string_view text, std::size_t cap);

// `cap_text` of the file; nothing when it is not readable UTF-8 text.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t cap);

// The file's last `lines` lines joined by line feeds, without a final one
// (a carriage return before a line feed is dropped); nothing when it is not
// readable UTF-8 text.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t lines);

// Up to three terminal session logs, newest first: the files of
// "logs/cli" in the state directory and of its immediate subfolders.
std::vector<std::filesystem::path> recent_cli_log_paths();

// "logs/llm_request.0.jsonl" in the state directory, when it exists.
std::optional<std::filesystem::path> latest_llm_log_path();

}  // namespace nuvex::diagnostics
