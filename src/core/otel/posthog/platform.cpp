#include "core/otel/posthog/platform.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"

#ifndef NUVEX_VERSION
#error "NUVEX_VERSION is set by the build"
#endif

namespace nuvex::otel::posthog {

std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string_view program_version() { return NUVEX_VERSION; }

std::string install_method_for(const std::optional<std::string>& executable_path, bool vodever_env_set) {
  if (executable_path) {
    const std::string path = base::to_lower(base::to_valid_utf8(*executable_path));
    if (path.find("homebrew") != std::string::npos) return "homebrew";
    if (path.find("applications") != std::string::npos || path.find(".app") != std::string::npos) return "vodever";
  }
  return vodever_env_set ? "vodever" : "binary";
}

std::string detect_install_method() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::optional<std::string> path;
  if (!ec) path = exe.native();
  return install_method_for(path, std::getenv("NUVEX_VODEVER") != nullptr);
}

std::optional<std::string> os_release_version_id(std::string_view os_release) {
  constexpr std::string_view kKey = "VERSION_ID=";
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < os_release.size()) {
    auto end = os_release.find('\n', start);
    if (end == std::string_view::npos) end = os_release.size();
    std::string_view line = base::trim_white_space(os_release.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with(kKey)) continue;
    std::string_view value = base::trim_white_space(line.substr(kKey.size()));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // The last assignment wins, as when the file is sourced by a shell.
    found = value.empty() ? std::nullopt : std::optional<std::string>(base::to_valid_utf8(value));
  }
  return found;
}

std::optional<std::string> get_platform_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = base::read_file(path)) return os_release_version_id(*text);
  }
  return std::nullopt;
}

}  // namespace nuvex::otel::posthog
