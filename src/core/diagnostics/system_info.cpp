#include "core/diagnostics/system_info.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/utsname.h>

#include <chrono>

#include "base/time.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::diagnostics {

namespace {

#ifndef NUVEX_VERSION
#error "NUVEX_VERSION must be defined by the build"
#endif

constexpr const char* kOs =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "macos";
#elif defined(_WIN32)
    "windows";
#else
    "unknown";
#endif

constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#else
        "unknown";
#endif

std::string kernel_release() {
  struct utsname name {};
  if (::uname(&name) != 0 || name.release[0] == '\0') return "unknown";
  return name.release;
}

// RFC 3339 in UTC written with its offset, as the rest of the report does.
std::string now_utc() {
  std::string text = base::format_rfc3339(std::chrono::system_clock::now());
  if (text.ends_with('Z')) text.pop_back();
  return text + "+00:00";
}

}  // namespace

SystemInfo SystemInfo::collect() {
  const auto& settings = config::Config::global();
  SystemInfo info;
  info.app_version = NUVEX_VERSION;
  info.os = kOs;
  info.os_version = kernel_release();
  info.architecture = kArchitecture;
  info.provider = config::providers::get_active_provider(settings);
  info.model = config::providers::get_active_model(settings);
  for (const auto& extension : config::extensions::get_enabled_extensions_with_config(settings))
    info.enabled_extensions.push_back(extension.name());
  return info;
}

std::string SystemInfo::to_text() const {
  return fmt::format(
      "App Version: {}\nOS: {}\nOS Version: {}\nArchitecture: {}\nProvider: {}\nModel: {}\nEnabled Extensions: "
      "{}\nTimestamp: {}\n",
      app_version, os, os_version, architecture, provider.value_or("unknown"), model.value_or("unknown"),
      fmt::join(enabled_extensions, ", "), now_utc());
}

}  // namespace nuvex::diagnostics
