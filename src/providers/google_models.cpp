#include "providers/google_models.hpp"

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "net/http_error.hpp"
#include "providers/http_status.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ProviderError;

std::string_view after_last_slash(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

provider_types::ProviderResult<std::vector<std::string>> google_models_from_reply(
    int status, std::optional<std::string_view> content_type, const provider_types::ProviderResult<std::string>& body,
    std::string_view url) {
  if (status < 200 || status > 299) {
    const std::string text = body ? decode_body_text(*body, content_type) : std::string();
    std::optional<Json> payload;
    if (auto parsed = base::parse_json(text)) payload = std::move(*parsed);
    return std::unexpected(map_http_error_to_provider_error(status, payload, sanitize_url(url)));
  }
  if (!body) return std::unexpected(body.error());
  auto document = base::parse_json(*body);
  if (!document) {
    net::HttpError error;
    error.kind = net::HttpError::Kind::Decode;
    error.url = std::string(url);
    error.message = document.error().message();
    return std::unexpected(ProviderError::from_http_error(std::move(error)));
  }

  const auto listing = read_loose<NamedModelList>(*document);
  if (!listing || !listing->models)
    return std::unexpected(ProviderError::request_failed("Missing 'models' array in Google models response"));
  std::vector<std::string> ids;
  for (const auto& model : *listing->models)
    if (model && model->name) ids.emplace_back(after_last_slash(*model->name));
  std::ranges::stable_sort(ids);
  return ids;
}

}  // namespace nuvex::providers
