#pragma once

// Facts about this build and the machine it runs on that analytics events
// carry: the operating system and processor the program was built for, its
// version, how it was installed and the distribution's version.

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::otel::posthog {

// "linux", "macos", ... and "x86_64", "aarch64", ...: what the program was
// compiled for.
std::string_view build_os();
std::string_view build_arch();
// The release number of the build.
std::string_view program_version();

// "homebrew" when the lower-cased executable path mentions it, "vodever"
// inside an application bundle, else "vodever" when `vodever_env_set` (the
// desktop app starts the program with NUVEX_VODEVER), else "binary". An
// unknown path skips straight to the environment rule.
std::string install_method_for(const std::optional<std::string>& executable_path, bool vodever_env_set);
// The same for the running executable and environment.
std::string detect_install_method();

// VERSION_ID of an os-release text, its quotes removed; nothing when the key
// is missing or empty.
std::optional<std::string> os_release_version_id(std::string_view os_release);
// The distribution's version from /etc/os-release (else
// /usr/lib/os-release), or nothing.
std::optional<std::string> get_platform_version();

}  // namespace nuvex::otel::posthog
