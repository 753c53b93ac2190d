#pragma once

// An extension of a recipe as the client sees it over the product's own ACP
// methods. It mirrors the extension configuration kind by kind, but leaves
// more to the client: `description` and `available_tools` may be left out,
// and `envs` is an unfiltered map (the filter applies when it becomes a
// configuration). Its built-in and platform kinds are those of every client
// form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record.hpp"
#include "protocol_types/extension_dto.hpp"

namespace nuvex::protocol_types {

using base::Json;

struct RecipeExtensionDto {
  using Builtin = BuiltinExtensionDto;
  using Platform = PlatformExtensionDto;
  struct Stdio {
    std::string name{};
    std::optional<std::string> description{};
    std::string cmd{};
    std::vector<std::string> args{};
    std::map<std::string, std::string> envs{};
    std::vector<std::string> env_keys{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> cwd{};
    std::optional<bool> bundled{};
    std::optional<std::vector<std::string>> available_tools{};
    bool operator==(const Stdio&) const = default;
  };
  struct StreamableHttp {
    std::string name{};
    std::optional<std::string> description{};
    std::string uri{};
    std::map<std::string, std::string> envs{};
    std::vector<std::string> env_keys{};
    std::map<std::string, std::string> headers{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> socket{};
    std::optional<std::string> client_id{};
    std::optional<std::string> client_secret_key{};
    std::vector<std::string> scopes{};
    std::optional<bool> bundled{};
    std::optional<std::vector<std::string>> available_tools{};
    bool operator==(const StreamableHttp&) const = default;
  };

  std::variant<Builtin, Platform, Stdio, StreamableHttp> kind;

  // Implicit, as with std::variant: each kind is an extension.
  RecipeExtensionDto(Builtin v) : kind(std::move(v)) {}
  RecipeExtensionDto(Platform v) : kind(std::move(v)) {}
  RecipeExtensionDto(Stdio v) : kind(std::move(v)) {}
  RecipeExtensionDto(StreamableHttp v) : kind(std::move(v)) {}

  // The `type` tag: "builtin", "platform", "stdio" or "streamable_http".
  std::string_view type() const;

  bool operator==(const RecipeExtensionDto&) const = default;
};

// `type` first, then the kind's fields in declared order. Absent optionals
// are left out, and so are empty `args`, `envs`, `env_keys`, `headers` and
// `scopes`; a present but empty `available_tools` is written.
Json to_json(const RecipeExtensionDto& dto);
// Unknown keys are ignored; null of an optional field reads as absent;
// missing lists and maps read as empty.
base::Result<RecipeExtensionDto> from_json(Json& v, base::Tag<RecipeExtensionDto>);

}  // namespace nuvex::protocol_types
