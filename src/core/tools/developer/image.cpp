#include "core/tools/developer/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/tools/developer/download_policy.hpp"
#include "core/tools/developer/edit.hpp"
#include "core/tools/developer/image_download.hpp"
#include "core/tools/developer/loaded_image.hpp"
#include "core/tools/developer/visible_text.hpp"
#include "net/curl_url.hpp"

namespace nuvex::tools::developer {

using base::Json;
using base::Result;
namespace fs = std::filesystem;

namespace {

std::string os_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// Reads a local file under kMaxImageBytes. Opened without blocking, so a FIFO
// cannot hold the call; a file that grows past the limit while read is caught
// by reading one byte more than the limit.
Result<std::string> load_file_bytes(const fs::path& path) {
  const auto read_failure = [](const base::Error& e) {
    return base::fail("failed to read image file: " + os_error_text(base::file_error_code(e)));
  };
  auto fd = base::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return read_failure(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return base::fail("failed to read image file: " + os_error_text(std::error_code(errno, std::generic_category())));
  if (S_ISREG(st.st_mode)) NUVEX_TRY(ensure_image_size(static_cast<std::uint64_t>(st.st_size)));
  auto bytes = base::read_to_end(fd->get(), kMaxImageBytes + 1);
  if (!bytes) return read_failure(bytes.error());
  NUVEX_TRY(ensure_image_size(bytes->size()));
  return bytes;
}

// The scheme of an absolute URL, lower-cased; nothing for text that does not
// start with one.
std::optional<std::string> url_scheme(std::string_view source) {
  const auto colon = source.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = source.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string lower(scheme);
  for (char& c : lower) c = base::ascii_lower(c);
  return lower;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path a file URL names: no host or "localhost", the path
// percent-decoded, query and fragment dropped. Nothing for a URL naming
// another host or decoding to a NUL byte.
std::optional<fs::path> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = std::min(rest.find('/'), rest.size());
    std::string host(rest.substr(0, slash));
    for (char& c : host) c = base::ascii_lower(c);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  std::string path = rest.starts_with('/') ? "" : "/";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(path);
}

// An http(s) address the URL parser accepts.
bool parses_as_web_url(const std::string& source) {
  net::CurlUrl url;
  return url.set(CURLUPART_URL, source) == CURLUE_OK;
}

Result<std::string> load_source_bytes(const std::string& source, const std::optional<fs::path>& working_dir,
                                      const AddressRule& rule) {
  const auto scheme = url_scheme(source);
  if ((scheme == "http" || scheme == "https") && parses_as_web_url(source)) return load_url_bytes(source, rule);
  if (scheme == "file") {
    const auto path = file_url_path(source);
    if (!path) return base::fail("invalid file URL");
    return load_file_bytes(*path);
  }
  // Plain paths, and any other scheme (a drive letter, data:, ftp:) read as one.
  return load_file_bytes(resolve_path(source, working_dir));
}

mcp::CallToolResult failure(const std::string& message) { return visible_result("Error: " + message, true); }

}  // namespace

ImageTool::ImageTool() : ImageTool(AddressRule(&refuse_local_address)) {}

ImageTool::ImageTool(AddressRule rule) : rule_(std::move(rule)) {}

mcp::CallToolResult ImageTool::image_read_with_cwd(const ImageReadParams& params,
                                                   const std::optional<fs::path>& working_dir) const {
  if (base::trim_white_space(params.source).empty()) return failure("source cannot be empty");
  auto bytes = load_source_bytes(params.source, working_dir, rule_);
  if (!bytes) return failure(bytes.error().message());
  auto image = load_image(*bytes, params.crop);
  if (!image) return failure(image.error().message());
  bytes->clear();
  bytes->shrink_to_fit();

  Json structured = Json::object();
  structured["source"] = params.source;
  structured["mimeType"] = image->mime_type;
  structured["width"] = image->width;
  structured["height"] = image->height;
  structured["bytes"] = image->bytes;
  structured["originalWidth"] = image->original_width;
  structured["originalHeight"] = image->original_height;
  structured["crop"] = params.crop ? to_json(*params.crop) : Json(nullptr);

  mcp::CallToolResult result;
  result.content.emplace_back(visible_text(image->summary(params.source)));
  result.content.emplace_back(
      mcp::ImageContent{std::move(image->data), std::move(image->mime_type), std::nullopt, std::nullopt});
  result.structured_content = std::move(structured);
  result.is_error = false;
  return result;
}

}  // namespace nuvex::tools::developer
