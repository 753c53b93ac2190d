#include "store/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Every file the program keeps hangs off these directories; without them
// there is nowhere safe to read or write.
[[noreturn]] void no_home_dir() {
  std::fputs("nuvex requires a home dir\n", stderr);
  std::abort();
}

fs::path xdg_base(const char* variable, const fs::path& home, const char* fallback) {
  if (auto p = absolute_env_path(variable)) return *p;
  return home / fallback;
}

}  // namespace

fs::path Paths::get_dir(DirKind kind) {
  auto dir = find_dir(kind);
  if (!dir) no_home_dir();
  return std::move(*dir);
}

std::optional<fs::path> Paths::find_dir(DirKind kind) {
  if (auto root = absolute_env_path("NUVEX_PATH_ROOT")) {
    switch (kind) {
      case DirKind::Config: return *root / "config";
      case DirKind::Data: return *root / "data";
      case DirKind::State: return *root / "state";
      case DirKind::Cache: return *root / "cache";
      case DirKind::SharedPlugins: return *root / ".agents" / "plugins";
      case DirKind::SharedAgents: return *root / ".agents" / "agents";
      case DirKind::SharedRoot: return *root / ".agents";
    }
  }
  const auto home = Paths::home_dir();
  if (!home) return std::nullopt;
  switch (kind) {
    case DirKind::Config: return xdg_base("XDG_CONFIG_HOME", *home, ".config/") / "nuvex";
    case DirKind::Data: return xdg_base("XDG_DATA_HOME", *home, ".local/share/") / "nuvex";
    case DirKind::State: return xdg_base("XDG_STATE_HOME", *home, ".local/state/") / "nuvex";
    case DirKind::Cache: return xdg_base("XDG_CACHE_HOME", *home, ".cache/") / "nuvex";
    case DirKind::SharedPlugins: return *home / ".agents" / "plugins";
    case DirKind::SharedAgents: return *home / ".agents" / "agents";
    case DirKind::SharedRoot: return *home / ".agents";
  }
  std::unreachable();
}

fs::path Paths::global_config_file() {
  return absolute_env_path("NUVEX_GLOBAL_CONFIG_PATH").value_or("/etc/nuvex/config.yaml");
}

std::optional<fs::path> Paths::home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0')
    return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace nuvex::config
