#include "providers/code_assist.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "net/http_status.hpp"
#include "providers/host_rule.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers::code_assist {

namespace {

constexpr const char* kDefaultHost = "https://cloudcode-pa.googleapis.com";

}  // namespace

base::Result<std::string> base_url() {
  std::string base = ProviderSettings::global().param("CODE_ASSIST_HOST").value_or(kDefaultHost);
  while (base.ends_with('/')) base.pop_back();
  NUVEX_TRY(require_https_unless_loopback(base, "CODE_ASSIST_HOST"));
  return base;
}

base::Result<std::string> method_url(std::string_view method) {
  return NUVEX_TRY(base_url()) + "/" + std::string(kVersion) + ":" + std::string(method);
}

const net::HttpClient& http_client() {
  static const net::HttpClient client = [] {
    net::HttpClientOptions options;
    options.read_timeout = std::chrono::seconds(600);
    return net::HttpClient(std::move(options));
  }();
  return client;
}

std::string status_text(int status) {
  const auto phrase = net::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

base::Result<base::Json> code_assist_request(const std::string& access_token, std::string_view method,
                                             const base::Json& body, const base::CancellationToken& token) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = NUVEX_TRY(method_url(method));
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.timeout = kRequestTimeout;
  request.connect_timeout = kConnectTimeout;
  auto reply = NUVEX_TRY(http_client().send(request, token));
  if (reply.status < 200 || reply.status > 299)
    return base::fail(fmt::format("Code Assist {} failed ({}): {}", method, status_text(reply.status),
                                  base::to_valid_utf8(reply.body)));
  return base::parse_json(reply.body);
}

}  // namespace nuvex::providers::code_assist
