#pragma once

// AWS Signature Version 4 (AWS4-HMAC-SHA256) for requests to AWS services,
// and the bearer alternative some of them accept under the scheme
// "httpBearerAuth". The signer works on the request as it goes on the wire:
// its URL path is already percent-encoded, and each segment is encoded once
// more for the canonical request, as every service except S3 expects.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials_types.hpp"
#include "base/error.hpp"
#include "base/sha256.hpp"
#include "net/http_client.hpp"

namespace nuvex::aws {

struct SigningParams {
  std::string_view region;
  std::string_view service;
  std::chrono::system_clock::time_point time;
  // Adds "x-amz-content-sha256" with the payload hash, as the SDKs do.
  bool content_sha256_header = true;
};

// kSecret = "AWS4" + secret; HMAC over date (YYYYMMDD), region, service and
// "aws4_request" in turn.
base::Sha256Digest signing_key(std::string_view secret_access_key, std::string_view date, std::string_view region,
                               std::string_view service);

base::Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// "%XY" for every byte outside A-Z a-z 0-9 - _ . ~
std::string uri_encode(std::string_view text);
// Each "/"-separated segment of a wire path encoded again; "/" for an empty path.
std::string canonical_uri(std::string_view path);
// The query's pairs decoded, encoded strictly and sorted by name, then value.
std::string canonical_query(std::string_view query);

// The canonical request of a request as it will be sent (after the signing
// headers were added), and the semicolon-joined names it signs.
struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};
base::Result<CanonicalRequest> canonical_request(const net::HttpRequest& request, std::string_view payload_hash);

// Adds "x-amz-date", "x-amz-security-token" (with a session token),
// "x-amz-content-sha256" (unless switched off) and "Authorization". The Host
// header is signed from the URL when the request does not carry one.
base::Result<void> sign_request(net::HttpRequest& request, const Credentials& credentials,
                                const SigningParams& params);

// "Authorization: Bearer <token>" instead of a signature.
void apply_bearer(net::HttpRequest& request, std::string_view token);

// "20150830T123600Z" and "20150830".
std::string amz_date(std::chrono::system_clock::time_point time);

}  // namespace nuvex::aws
