#pragma once

// The environment variables an extension brings for its server. Names that
// steer program loaders, interpreters and the operating system never get in:
// a configuration shared through a recipe or a settings file must not be able
// to redirect what the child process loads.

#include <array>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace nuvex::config {

using base::Json;

inline constexpr std::array<std::string_view, 31> DISALLOWED_ENV_VARS = {
    "PATH",
    "PATHEXT",
    "SystemRoot",
    "windir",
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "LD_AUDIT",
    "LD_DEBUG",
    "LD_BIND_NOW",
    "LD_ASSUME_KERNEL",
    "DYLD_LIBRARY_PATH",
    "DYLD_INSERT_LIBRARIES",
    "DYLD_FRAMEWORK_PATH",
    "PYTHONPATH",
    "PYTHONHOME",
    "NODE_OPTIONS",
    "RUBYOPT",
    "GEM_PATH",
    "GEM_HOME",
    "CLASSPATH",
    "GO111MODULE",
    "GOROOT",
    "APPINIT_DLLS",
    "SESSIONNAME",
    "ComSpec",
    "TEMP",
    "TMP",
    "LOCALAPPDATA",
    "USERPROFILE",
    "HOMEDRIVE",
    "HOMEPATH",
};

// Whole-name match against the table, ignoring the case of ASCII letters:
// "path" is refused, "MYPATH" and "PATH_EXTRA" are not.
bool is_disallowed_env_var(std::string_view name);

class Envs {
 public:
  using Map = std::map<std::string, std::string>;

  Envs() = default;
  // Both constructors drop every disallowed name with a warning, so no Envs
  // ever holds one.
  explicit Envs(Map entries);
  Envs(std::initializer_list<Map::value_type> entries);

  const Map& get_env() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Exact, case-sensitive: only the filter ignores case.
  bool contains(std::string_view name) const { return entries_.contains(std::string(name)); }

  bool operator==(const Envs&) const = default;

 private:
  Map entries_;
};

// A plain mapping of name to value.
Json to_json(const Envs& envs);
// A mapping of texts, filtered as the constructor filters.
base::Result<Envs> from_json(Json& v, base::Tag<Envs>);

}  // namespace nuvex::config
