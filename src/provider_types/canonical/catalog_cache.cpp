#include "provider_types/canonical/catalog_cache.hpp"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "net/http_client.hpp"
#include "provider_types/canonical/metadata_service.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {
namespace {

namespace fs = std::filesystem;

constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr std::string_view kTooLarge = "remote canonical model catalog exceeds size limit";

// Visible ASCII and tabs: what may go back out as a header value unchanged.
bool is_header_safe(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x21 || b > 0x7e)) return false;
  }
  return true;
}

// The stored entity tag, unless it could not be sent as it is (a file
// edited by hand, or cut short): then the request goes out unconditional,
// and its answer heals the cache instead of failing every refresh.
std::optional<std::string> stored_etag(const fs::path& folder) {
  auto text = base::read_file(folder / kCatalogEtagFile);
  if (!text || !is_header_safe(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint64_t> declared_length(const net::StreamingResponse& response) {
  auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

std::string first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = base::decode_code_point(text, i);
    if (!cp.valid) return "invalid UTF-8 sequence at byte " + std::to_string(i);
    i += cp.size;
  }
  return "invalid UTF-8";
}

base::Error not_utf8(std::string_view text) {
  return base::Error("canonical model catalog is not UTF-8").caused_by(base::Error(first_invalid_utf8(text)));
}

}  // namespace

base::Result<bool> load_cached_catalog(const fs::path& folder) {
  const fs::path file = folder / kCatalogDocumentFile;
  if (struct stat st{}; ::stat(file.c_str(), &st) != 0) return false;
  const std::string text = NUVEX_TRY(base::read_file(file));
  if (!base::is_valid_utf8(text)) return std::unexpected(not_utf8(text));
  auto registry = NUVEX_TRY(from_metadata_service(text));
  NUVEX_TRY(activate(std::move(registry)));
  return true;
}

base::Result<void> refresh_remote_catalog(const fs::path& folder, std::string_view url, bool revalidate,
                                          std::string_view user_agent, const base::CancellationToken& token) {
  const net::HttpClient client;
  net::HttpRequest request{.method = "GET", .url = std::string(url), .timeout = kRequestTimeout};
  request.headers.emplace_back("User-Agent", std::string(user_agent));
  if (revalidate)
    if (auto etag = stored_etag(folder)) request.headers.emplace_back("If-None-Match", std::move(*etag));

  auto response = NUVEX_TRY(client.send_streaming(request, token));
  NUVEX_TRY(net::error_for_status(response));
  if (response.status == 304) return {};
  if (auto length = declared_length(response); length && *length > kCatalogSizeCap)
    return base::fail(std::string(kTooLarge));

  std::optional<std::string> etag;
  if (auto value = response.header("ETag"); value && is_header_safe(*value)) etag = std::string(*value);

  std::string body;
  while (auto chunk = response.body.next(token)) {
    if (!*chunk) return std::unexpected(std::move(*chunk).error());
    if (body.size() + (*chunk)->size() > kCatalogSizeCap) return base::fail(std::string(kTooLarge));
    body += **chunk;
  }
  if (token.is_cancelled()) return base::fail("request cancelled");
  if (!base::is_valid_utf8(body)) return std::unexpected(not_utf8(body));

  auto registry = NUVEX_TRY(from_metadata_service(body));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail("Failed to create " + base::quoted_path(folder) + ": " + ec.message());
  NUVEX_TRY(atomic_write(folder / kCatalogDocumentFile, body));
  if (etag) NUVEX_TRY(atomic_write(folder / kCatalogEtagFile, *etag));
  return activate(std::move(registry));
}

base::Result<void> atomic_write(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary.replace_extension("tmp-" + base::uuid_v4());
  return base::write_file_atomically_through(path, temporary, bytes, base::FileMode::UmaskDefault);
}

}  // namespace nuvex::canonical
