#include "protocol_types/custom_requests/empty_response.hpp"

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {
constexpr auto kEmptyResponse = codec::record<EmptyResponse>("EmptyResponse");
}  // namespace

NUVEX_WIRE_TABLE(EmptyResponse, kEmptyResponse)

}  // namespace nuvex::protocol_types
