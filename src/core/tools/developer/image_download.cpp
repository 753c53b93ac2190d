#include "core/tools/developer/image_download.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>

#include "core/tools/developer/loaded_image.hpp"

#ifndef NUVEX_VERSION
#error "NUVEX_VERSION is set by the build"
#endif
#ifndef NUVEX_SOURCE_URL
#error "NUVEX_SOURCE_URL is set by the build"
#endif

namespace nuvex::tools::developer {

using base::Result;

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 5;

// The declared length; the largest value for one too long to hold, nothing
// for a value that is no number.
std::optional<std::uint64_t> content_length(const net::StreamingResponse& response) {
  const auto header = response.header("content-length");
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (end != header->data() + header->size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::string image_user_agent() { return fmt::format("nuvex/{} (+{})", NUVEX_VERSION, NUVEX_SOURCE_URL); }

Result<std::string> collect_response_bytes(net::StreamingResponse& response, std::uint64_t limit) {
  if (const auto declared = content_length(response)) NUVEX_TRY(ensure_size_limit(*declared, limit));
  std::string body;
  std::uint64_t total = 0;
  while (auto piece = response.body.next()) {
    if (!*piece) return base::fail("failed to read image response: " + piece->error().message());
    const std::uint64_t size = (*piece)->size();
    total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
    NUVEX_TRY(ensure_size_limit(total, limit));
    body += **piece;
  }
  return body;
}

Result<std::string> load_url_bytes(const std::string& url, const AddressRule& rule) {
  const net::HttpClient client(net::HttpClientOptions{.user_agent = image_user_agent(), .connect_rule = rule});
  const net::HttpRequest request{.url = url, .timeout = kDownloadTimeout, .max_redirects = kMaxRedirects};
  auto response = client.send_streaming(request);
  if (!response) return base::fail("failed to download image: " + response.error().message());
  if (auto status = net::error_for_status(*response); !status)
    return base::fail("failed to download image: " + status.error().message());
  return collect_response_bytes(*response, kMaxImageBytes);
}

}  // namespace nuvex::tools::developer
