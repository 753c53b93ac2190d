#include "acp_sdk/types/authenticate.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {
constexpr auto kAuthenticateRequest = codec::record<AuthenticateRequest>(
    "AuthenticateRequest", codec::required("methodId", &AuthenticateRequest::method_id),
    codec::optional("_meta", &AuthenticateRequest::meta));
}  // namespace

Json to_json(const AuthenticateRequest& v) { return codec::write(kAuthenticateRequest, v); }
Result<AuthenticateRequest> from_json(Json& v, Tag<AuthenticateRequest>) {
  return codec::read(kAuthenticateRequest, v);
}

}  // namespace nuvex::acp_sdk
