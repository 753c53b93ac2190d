#include "store/config/search_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::config {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kInstallDirs = {"~/.local/bin", "/usr/local/bin", "/opt/homebrew/bin",
                                                          "/opt/local/bin"};

// Only "~" and "~/..." name the user's own home; "~other/..." is left alone
// rather than guessed at.
fs::path expand_tilde(std::string_view entry, const std::optional<fs::path>& home) {
  if (!home) return fs::path(entry);
  if (entry == "~") return *home;
  if (entry.starts_with("~/")) return *home / entry.substr(2);
  return fs::path(entry);
}

// Empty entries are kept: in a PATH they are meaningful.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    auto colon = list.find(':');
    out.push_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    list.remove_prefix(colon + 1);
  }
}

bool is_executable_file(const fs::path& candidate) {
  struct stat st{};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

SearchPaths SearchPaths::builder() {
  auto configured = Config::global().get_param<std::vector<std::string>>("NUVEX_SEARCH_PATHS");
  std::vector<std::string> entries = configured ? std::move(*configured) : std::vector<std::string>{};
  entries.insert(entries.end(), kInstallDirs.begin(), kInstallDirs.end());

  const auto home = Paths::home_dir();
  SearchPaths out;
  out.dirs_.reserve(entries.size());
  for (const auto& entry : entries) out.dirs_.push_back(expand_tilde(entry, home));
  return out;
}

SearchPaths SearchPaths::with_npm() && {
  if (auto home = Paths::home_dir()) dirs_.push_back(*home / ".npm-global/bin");
  return std::move(*this);
}

base::Result<std::string> SearchPaths::path() const {
  std::vector<std::string_view> parts;
  for (const auto& dir : dirs_) parts.push_back(dir.native());
  if (const char* inherited = std::getenv("PATH")) std::ranges::copy(split_list(inherited), std::back_inserter(parts));

  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find(':') != std::string_view::npos) return base::fail("path segment contains separator `:`");
    if (i > 0) joined += ':';
    joined += parts[i];
  }
  return joined;
}

base::Result<fs::path> SearchPaths::resolve(std::string_view name) const {
  const std::string list = NUVEX_TRY(path());
  if (!name.empty()) {
    if (name.find('/') != std::string_view::npos) {
      if (is_executable_file(fs::path(name))) return fs::path(name);
    } else {
      for (auto dir : split_list(list)) {
        // An empty entry would mean whatever directory we happen to run in;
        // a program found there by accident is worse than none.
        if (dir.empty()) continue;
        auto candidate = fs::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
      }
    }
  }
  return base::fail(fmt::format("could not resolve command '{}': file does not exist", base::to_valid_utf8(name)));
}

}  // namespace nuvex::config
