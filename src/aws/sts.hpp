#pragma once

// The security token service's two role calls on its query API (a POST of
// form fields, an XML reply): AssumeRole, signed with the caller's
// credentials, and AssumeRoleWithWebIdentity, unsigned, the identity
// provider's token standing in for a signature.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials_types.hpp"
#include "aws/environment.hpp"
#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"

namespace nuvex::aws {

inline constexpr std::chrono::seconds kStsTimeout{30};
inline constexpr std::chrono::seconds kStsConnectTimeout{10};

// Where the calls go and the region they are signed for.
struct StsEndpoint {
  std::string url;
  std::string region;
};

// AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else the regional endpoint of
// `region`; without a region the global endpoint, which signs as us-east-1.
base::Result<StsEndpoint> sts_endpoint(const Environment& env, const std::optional<std::string>& region);

struct RoleRequest {
  std::string role_arn;
  std::string session_name;
  // AssumeRole only.
  std::optional<std::string> external_id{};
  std::optional<int> duration_seconds{};
};

base::Result<Credentials> assume_role(const StsEndpoint& endpoint, const RoleRequest& role, const Credentials& source,
                                      const net::HttpClient& http, const base::CancellationToken& token = {});

base::Result<Credentials> assume_role_with_web_identity(const StsEndpoint& endpoint, const RoleRequest& role,
                                                        std::string_view web_identity_token,
                                                        const net::HttpClient& http,
                                                        const base::CancellationToken& token = {});

// The credentials in a reply of `action` ("AssumeRole", ...), or the error
// the service answered (its Code and Message) with the status.
base::Result<Credentials> read_sts_reply(int status, std::string_view body, std::string_view action);

// A role session name the service accepts: 2 to 64 of letters, digits and
// "+=,.@_-".
base::Result<void> check_session_name(std::string_view name);

}  // namespace nuvex::aws
