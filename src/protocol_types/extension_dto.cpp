#include "protocol_types/extension_dto.hpp"

#include "base/record_codec.hpp"

namespace nuvex::protocol_types {

namespace {

namespace codec = base::codec;

using Builtin = BuiltinExtensionDto;
using Platform = PlatformExtensionDto;

constexpr auto kBuiltinFields = codec::record<Builtin>(
    "Builtin", codec::required("name", &Builtin::name), codec::optional("description", &Builtin::description),
    codec::optional("display_name", &Builtin::display_name), codec::optional("timeout", &Builtin::timeout),
    codec::optional("bundled", &Builtin::bundled), codec::optional("available_tools", &Builtin::available_tools));

constexpr auto kPlatformFields = codec::record<Platform>(
    "Platform", codec::required("name", &Platform::name), codec::optional("description", &Platform::description),
    codec::optional("display_name", &Platform::display_name), codec::optional("bundled", &Platform::bundled),
    codec::optional("available_tools", &Platform::available_tools));

}  // namespace

base::Json to_json(const BuiltinExtensionDto& dto) { return codec::write(kBuiltinFields, dto); }
base::Result<BuiltinExtensionDto> from_json(base::Json& v, base::Tag<BuiltinExtensionDto>) {
  return codec::read(kBuiltinFields, v);
}
base::Json to_json(const PlatformExtensionDto& dto) { return codec::write(kPlatformFields, dto); }
base::Result<PlatformExtensionDto> from_json(base::Json& v, base::Tag<PlatformExtensionDto>) {
  return codec::read(kPlatformFields, v);
}

}  // namespace nuvex::protocol_types
