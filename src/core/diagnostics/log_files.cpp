#include "core/diagnostics/log_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "store/config/paths.hpp"

namespace nuvex::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCliLogs = 3;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

fs::path logs_dir() { return config::Paths::state_dir() / "logs"; }

struct LogFile {
  fs::path path;
  std::optional<fs::file_time_type> modified;
  std::string name;
};

LogFile describe(const fs::path& path) {
  std::error_code ec;
  LogFile file{path, std::nullopt, {}};
  if (auto time = fs::last_write_time(path, ec); !ec) file.modified = time;
  // A name that is not UTF-8 sorts as the empty name.
  if (auto name = path.filename().native(); base::is_valid_utf8(name)) file.name = std::move(name);
  return file;
}

bool is_regular(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) && !ec;
}

}  // namespace

fs::path config_path() { return config::Paths::config_dir() / "config.yaml"; }

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string cap_text(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  const std::size_t half = cap / 2;
  std::size_t head_end = half;
  while (head_end > 0 && is_continuation_byte(text[head_end])) --head_end;
  std::size_t tail_start = text.size() - half;
  while (tail_start < text.size() && is_continuation_byte(text[tail_start])) ++tail_start;
  return fmt::format("{}\n\n... ({} bytes omitted) ...\n\n{}", text.substr(0, head_end), tail_start - head_end,
                     text.substr(tail_start));
}

std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return cap_text(*text, cap);
}

std::optional<std::string> read_tail(const fs::path& path, std::size_t lines) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::vector<std::string_view> all;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::size_t first = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out += all[i];
  }
  return out;
}

std::vector<fs::path> recent_cli_log_paths() {
  std::vector<LogFile> files;
  std::error_code ec;
  fs::directory_iterator top(logs_dir() / "cli", ec);
  if (ec) return {};
  for (auto it = top; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !kind_ec) {
      std::error_code sub_ec;
      fs::directory_iterator sub(it->path(), sub_ec);
      if (sub_ec) continue;
      for (auto inner = sub; inner != fs::directory_iterator(); inner.increment(sub_ec)) {
        if (sub_ec) break;
        if (is_regular(*inner)) files.push_back(describe(inner->path()));
      }
    } else if (is_regular(*it)) {
      files.push_back(describe(it->path()));
    }
  }
  // Newest first; an unreadable time counts as the oldest; ties by name.
  std::ranges::stable_sort(files, [](const LogFile& a, const LogFile& b) {
    if (a.modified != b.modified) {
      if (!a.modified) return false;
      if (!b.modified) return true;
      return *a.modified > *b.modified;
    }
    return a.name < b.name;
  });
  std::vector<fs::path> out;
  for (std::size_t i = 0; i < files.size() && i < kMaxCliLogs; ++i) out.push_back(std::move(files[i].path));
  return out;
}

std::optional<fs::path> latest_llm_log_path() {
  fs::path path = logs_dir() / "llm_request.0.jsonl";
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  return path;
}

}  // namespace nuvex::diagnostics
