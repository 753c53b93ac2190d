#include "aws/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "base/ascii.hpp"
#include "base/process.hpp"

namespace nuvex::aws {

Environment Environment::process() {
  return Environment([](std::string_view name) { return base::env_utf8(std::string(name).c_str()); });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto value = lookup_(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool Environment::is_true(std::string_view name) const {
  const auto value = get(name);
  return value && base::equal_ignoring_ascii_case(*value, "true");
}

bool Environment::is_false(std::string_view name) const {
  const auto value = get(name);
  return value && base::equal_ignoring_ascii_case(*value, "false");
}

std::optional<std::string> Environment::home() const {
  if (auto home = get("HOME")) return home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace nuvex::aws
