#pragma once

// The configuration of one extension: an MCP server started as a child
// process, a built-in server, an in-process platform extension or a remote
// server over streamable HTTP. One record and one serial form serve the
// settings file, recipes and sessions alike.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "store/config/envs.hpp"

namespace nuvex::protocol_types {
struct RecipeExtensionDto;
}  // namespace nuvex::protocol_types

namespace nuvex::config {

using base::Json;

struct ExtensionConfig {
  struct Stdio {
    std::string name{};
    std::string description{};
    std::string cmd{};
    std::vector<std::string> args{};
    Envs envs{};
    std::vector<std::string> env_keys{};
    std::optional<std::uint64_t> timeout{};  // seconds; absent: the manager's default
    std::optional<std::string> cwd{};
    std::optional<bool> bundled{};
    std::vector<std::string> available_tools{};  // empty: every tool
    bool operator==(const Stdio&) const = default;
  };
  struct Builtin {
    std::string name{};
    std::string description{};
    std::optional<std::string> display_name{};
    std::optional<std::uint64_t> timeout{};
    std::optional<bool> bundled{};
    std::vector<std::string> available_tools{};
    bool operator==(const Builtin&) const = default;
  };
  struct Platform {
    std::string name{};
    std::string description{};
    std::optional<std::string> display_name{};
    std::optional<bool> bundled{};
    std::vector<std::string> available_tools{};
    bool operator==(const Platform&) const = default;
  };
  struct StreamableHttp {
    std::string name{};
    std::string description{};
    std::string uri{};
    Envs envs{};
    std::vector<std::string> env_keys{};
    std::map<std::string, std::string> headers{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> socket{};  // Unix-domain socket the requests travel through
    std::optional<std::string> client_id{};
    std::optional<std::string> client_secret_key{};  // name of the secret holding the client secret
    std::vector<std::string> scopes{};
    std::optional<bool> bundled{};
    std::vector<std::string> available_tools{};
    bool operator==(const StreamableHttp&) const = default;
  };

  std::variant<Stdio, Builtin, Platform, StreamableHttp> kind;

  // Implicit, as with std::variant: each kind is a configuration.
  ExtensionConfig(Stdio v) : kind(std::move(v)) {}
  ExtensionConfig(Builtin v) : kind(std::move(v)) {}
  ExtensionConfig(Platform v) : kind(std::move(v)) {}
  ExtensionConfig(StreamableHttp v) : kind(std::move(v)) {}

  // The default record: the bundled "developer" built-in with a five-minute
  // time-out and no tool filter.
  static ExtensionConfig default_config();
  // A recipe extension from a client: a left-out description or tool filter
  // becomes empty, and `envs` goes through the filter of disallowed names.
  static ExtensionConfig from(protocol_types::RecipeExtensionDto dto);

  // The `type` tag: "stdio", "builtin", "platform" or "streamable_http".
  std::string_view type() const;
  const std::string& name() const;
  // `extensions::name_to_key` of the name: how the extension is identified in
  // the settings, in tool-name prefixes and in the permission file.
  std::string key() const;
  // The lease asks with the tool's name as the server lists it, before any
  // prefix: an empty filter lets every tool through, otherwise only exact
  // (case-sensitive) entries.
  bool is_tool_available(std::string_view tool_name) const;

  template <class K>
  const K* as() const {
    return std::get_if<K>(&kind);
  }

  bool operator==(const ExtensionConfig&) const = default;
};

// A flat mapping: `type` first, then the kind's fields in declared order.
// Optional fields are written as null, except `client_id` and
// `client_secret_key` (left out when absent) and `scopes` and
// `available_tools` (left out when empty).
Json to_json(const ExtensionConfig& config);
// Unknown keys are ignored; a stdio entry also takes `env` for `envs`.
base::Result<ExtensionConfig> from_json(Json& v, base::Tag<ExtensionConfig>);

// The names of the built-in MCP servers registered in this process, in no
// particular order: whatever the installed source answers, none without one.
std::vector<std::string> get_builtin_extension_names();

// The registry of built-in servers lives in a higher layer; it installs
// itself here when servers are registered.
using BuiltinExtensionNamesSource = std::vector<std::string> (*)();
void set_builtin_extension_names_source(BuiltinExtensionNamesSource source);

namespace extensions {

// ASCII letters, digits, "-" and "_" stay (letters lower-cased), white space
// is dropped and every other character becomes one "_": "My Server!" gives
// "myserver_".
std::string name_to_key(std::string_view name);

}  // namespace extensions

}  // namespace nuvex::config
