// The readers of Google credentials and Vertex AI inputs: a credential file,
// a token reply, a model name and an organisation policy's allowed values.
// Each reads the same twice; a refused file or reply says so with the
// wording of its kind; an accepted file's token endpoint is https or on this
// machine; a model keeps its whole name and is served at one of the three
// known locations; a model matched by one allowed value stays allowed
// whatever other values come after it.
//
// Input: one byte choosing the reader (its value modulo 4), then the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"
#include "providers/gcp_auth.hpp"
#include "providers/gcp_vertex_ai/provider.hpp"

namespace {

using namespace nuvex;
namespace gcp = providers::gcp;
namespace vertex = providers::gcp_vertex_ai;

std::string describe(const gcp::AuthResult<gcp::AdcCredentials>& result) {
  if (!result) return "error " + result.error().display();
  return "ok " + std::to_string(result->value.index());
}

void credential_file(const std::string& text) {
  const auto first = gcp::AdcCredentials::parse_file_contents(text);
  NUVEX_FUZZ_CHECK(describe(first) == describe(gcp::AdcCredentials::parse_file_contents(text)), text);
  if (!first) {
    NUVEX_FUZZ_CHECK(first.error().display().starts_with("Failed to load credentials: Invalid credentials format: "),
                     first.error().display());
    return;
  }
  std::string uri;
  if (const auto* user = std::get_if<gcp::AuthorizedUserCredentials>(&first->value)) uri = user->token_uri;
  if (const auto* account = std::get_if<gcp::ServiceAccountCredentials>(&first->value)) uri = account->token_uri;
  NUVEX_FUZZ_CHECK(!std::holds_alternative<gcp::MetadataServerCredentials>(first->value), text);
  if (auto url = net::Url::parse(uri); url && url->scheme() == "http") {
    NUVEX_FUZZ_CHECK(net::is_loopback_host(url->host().value_or("")), uri);
  }
}

void token_reply(const std::string& text) {
  const auto first = gcp::parse_token_response(text);
  const auto again = gcp::parse_token_response(text);
  NUVEX_FUZZ_CHECK(first.has_value() == again.has_value(), text);
  if (!first) {
    NUVEX_FUZZ_CHECK(first.error().display().starts_with("Token exchange failed: Invalid response: "), text);
    return;
  }
  NUVEX_FUZZ_CHECK(first->access_token == again->access_token && first->expires_in == again->expires_in, text);
}

void model_name(const std::string& text) {
  const auto model = vertex::GcpVertexAIModel::try_from(text);
  if (!model) {
    NUVEX_FUZZ_CHECK(model.error().display() == "Unsupported Vertex AI model: " + text, text);
    return;
  }
  NUVEX_FUZZ_CHECK(model->name == text, text);
  const auto location = model->known_location();
  NUVEX_FUZZ_CHECK(location == "us-east5" || location == "global" || location == "us-central1", location);
  NUVEX_FUZZ_CHECK(model->provider().is_anthropic() == text.starts_with("claude-"), text);
}

void allowed_values(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string model = lines.front();
  const std::vector<std::string> values(lines.begin() + 1, lines.end());
  const bool allowed = vertex::is_model_allowed(model, values);
  NUVEX_FUZZ_CHECK(allowed == vertex::is_model_allowed(model, values), text);
  if (!allowed) return;
  auto more = values;
  more.push_back("publishers/none/models/none");
  NUVEX_FUZZ_CHECK(vertex::is_model_allowed(model, more), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: credential_file(text); break;
    case 1: token_reply(text); break;
    case 2: model_name(text); break;
    default: allowed_values(text); break;
  }
  return 0;
}
