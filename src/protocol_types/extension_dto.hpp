#pragma once

// The extension kinds a client names the same way wherever it names an
// extension, in a recipe or in the configuration methods: a built-in server
// and a platform extension. The client may leave out the description and the
// tool filter; a present but empty filter is not the same as none given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace nuvex::protocol_types {

struct BuiltinExtensionDto {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> display_name{};
  std::optional<std::uint64_t> timeout{};
  std::optional<bool> bundled{};
  std::optional<std::vector<std::string>> available_tools{};
  bool operator==(const BuiltinExtensionDto&) const = default;
};

struct PlatformExtensionDto {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> display_name{};
  std::optional<bool> bundled{};
  std::optional<std::vector<std::string>> available_tools{};
  bool operator==(const PlatformExtensionDto&) const = default;
};

// The fields in declared order, absent ones left out; unknown keys are
// ignored and null reads as absent. The `type` tag is the enclosing form's.
base::Json to_json(const BuiltinExtensionDto& dto);
base::Result<BuiltinExtensionDto> from_json(base::Json& v, base::Tag<BuiltinExtensionDto>);
base::Json to_json(const PlatformExtensionDto& dto);
base::Result<PlatformExtensionDto> from_json(base::Json& v, base::Tag<PlatformExtensionDto>);

}  // namespace nuvex::protocol_types
