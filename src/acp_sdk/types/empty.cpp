#include "acp_sdk/types/empty.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {
constexpr auto kEmpty = codec::record<Empty>("Empty", codec::optional("_meta", &Empty::meta));
}  // namespace

Json to_json(const Empty& v) { return codec::write(kEmpty, v); }
Result<Empty> from_json(Json& v, Tag<Empty>) { return codec::read(kEmpty, v); }

}  // namespace nuvex::acp_sdk
