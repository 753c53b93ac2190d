#include "provider_types/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"

namespace nuvex::provider_types {

namespace {
// The inline-data source object of the Anthropic style.
base::Json base64_source(const std::string& mime_type, const std::string& data) {
  base::Json source = base::Json::object();
  source["type"] = "base64";
  source["media_type"] = mime_type;
  source["data"] = data;
  return source;
}
}  // namespace

namespace images {

namespace {

constexpr std::size_t kLookBehindBytes = 4096;

std::string system_error_text(int err) { return std::generic_category().message(err); }

ProviderError read_failure(std::string_view detail) {
  return ProviderError::request_failed(fmt::format("Failed to read image file: {}", detail));
}

ProviderError too_large() {
  return ProviderError::request_failed(fmt::format("Image file exceeds the {} MiB limit", kMaxImageBytes >> 20));
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string_view> mime_for_extension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  return std::nullopt;
}

// Case-insensitive (ASCII) search for a lower-case needle.
std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_opening_quote(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'\u00AB' || c == U'\u00BB' || c == U'\u2039' || c == U'\u203A';
}

// What may follow an image extension for it to end a path: anything that
// cannot be part of a file name in running text, so "a.png," or "a.pngx" is
// not taken for a path.
bool ends_path(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  const auto d = base::decode_code_point(text, pos);
  if (!d.valid) return false;
  const char32_t c = d.value;
  return base::is_white_space(c) || c == U'/' || is_opening_quote(c) || c == U'\u2026' ||
         (c >= 0x2013 && c <= 0x201F) || (c >= 0x2300 && c <= 0x23FF) || (c >= 0x2600 && c <= 0x27BF) ||
         (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1FAFF);
}

// Whether a "/" at `pos` can begin a path: at the start of the text, or
// right after white space or a quotation mark.
bool starts_path(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto d = base::decode_code_point(text, start);
  if (!d.valid || start + d.size != pos) return false;
  const char32_t c = d.value;
  return base::is_white_space(c) || is_opening_quote(c) || (c >= 0x2018 && c <= 0x201F);
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Shell-style escapes as a user pastes them ("/tmp/my\ photo.png"); a
// backslash before a letter or digit is more likely part of the name.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && !is_ascii_alnum(s[i + 1])) ++i;
    out.push_back(s[i]);
  }
  return out;
}

struct Found {
  std::size_t start;
  std::string path;
};

// The leftmost candidate path ending at `end` that names an image file.
std::optional<Found> path_ending_at(std::string_view text, std::size_t end) {
  std::size_t from = end > kLookBehindBytes ? end - kLookBehindBytes : 0;
  while (from < end && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  for (std::size_t pos = text.find('/', from); pos < end; pos = text.find('/', pos + 1)) {
    if (!starts_path(text, pos)) continue;
    const std::string_view candidate = text.substr(pos, end - pos);
    if (is_existing_image_path(candidate)) return Found{pos, std::string(candidate)};
    if (candidate.find('\\') != std::string_view::npos) {
      std::string unescaped = unescape(candidate);
      if (is_existing_image_path(unescaped)) return Found{pos, std::move(unescaped)};
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> read_bounded(int fd) {
  const base::Fd file(fd);
  return base::read_to_end(file.get(), kMaxImageBytes + 1);
}

ProviderResult<mcp::ImageContent> load_image_file(const std::filesystem::path& path) {
  // std::filesystem counts a dot-file's whole name as its stem, as intended:
  // ".png" has no extension. "photo." has an empty one, which no format has.
  const std::string ext = path.extension().string();
  if (ext.empty() || !base::is_valid_utf8(ext)) {
    return std::unexpected(ProviderError::request_failed("Unknown image format"));
  }
  const auto mime = mime_for_extension(std::string_view(ext).substr(1));
  if (!mime) return std::unexpected(ProviderError::request_failed("Unsupported image format"));

  // A path with a NUL byte fails to open (EINVAL) rather than naming a shorter one.
  auto file = base::open_file(path, O_RDONLY);
  if (!file) return std::unexpected(read_failure(base::file_error_code(file.error()).message()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(read_failure(system_error_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return std::unexpected(too_large());

  auto bytes = read_bounded(file->release());
  if (!bytes) return std::unexpected(read_failure(bytes.error().message()));
  if (bytes->size() > kMaxImageBytes) return std::unexpected(too_large());
  if (!has_image_magic(*bytes)) return std::unexpected(ProviderError::request_failed("File is not a valid image"));

  mcp::ImageContent image;
  image.data = base::base64_encode(*bytes);
  image.mime_type = std::string(*mime);
  return image;
}

bool has_image_magic(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  return bytes.starts_with("GIF8") || bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("\x89PNG");
}

bool is_existing_image_path(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto file = base::open_file(p, O_RDONLY);
  if (!file) return false;
  std::array<char, 8> head{};
  ssize_t n = 0;
  do {
    n = ::read(file->get(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  return n > 0 && has_image_magic(std::string_view(head.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> detect_image_path(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kExtensions = {".png", ".jpg", ".jpeg"};
  // Where each extension next occurs, kept between rounds so that a rare
  // extension far ahead is not searched for again and again.
  std::array<std::size_t, 3> next{};
  for (std::size_t i = 0; i < kExtensions.size(); ++i) next[i] = ifind(text, kExtensions[i], 0);
  std::optional<Found> kept;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = std::string_view::npos;
    for (std::size_t i = 0; i < kExtensions.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < pos) next[i] = ifind(text, kExtensions[i], pos);
      if (next[i] != std::string_view::npos) end = std::min(end, next[i] + kExtensions[i].size());
    }
    if (end == std::string_view::npos) break;
    pos = end;
    if (!ends_path(text, end)) continue;
    auto found = path_ending_at(text, end);
    if (!found) continue;
    // A later extension can only lengthen the path already found (a name
    // such as "/tmp/a.png b.png"); a different path further on is ignored.
    if (!kept || kept->start == found->start) kept = std::move(found);
  }
  if (!kept) return std::nullopt;
  return std::move(kept->path);
}

base::Json convert_image(const mcp::ImageContent& image, ImageWireFormat format) {
  using base::Json;
  if (format == ImageWireFormat::OpenAi) {
    Json url = Json::object();
    url["url"] = fmt::format("data:{};base64,{}", image.mime_type, image.data);
    Json out = Json::object();
    out["type"] = "image_url";
    out["image_url"] = std::move(url);
    return out;
  }
  Json out = Json::object();
  out["type"] = "image";
  out["source"] = base64_source(image.mime_type, image.data);
  return out;
}

}  // namespace images

namespace documents {

base::Json convert_document(const conversation::DocumentContent& document, ImageWireFormat format) {
  using base::Json;
  if (format == ImageWireFormat::OpenAi) {
    Json file = Json::object();
    file["filename"] = document.name.value_or("document.pdf");
    file["file_data"] = fmt::format("data:{};base64,{}", document.mime_type, document.data);
    Json out = Json::object();
    out["type"] = "file";
    out["file"] = std::move(file);
    return out;
  }
  Json out = Json::object();
  out["type"] = "document";
  out["source"] = base64_source(document.mime_type, document.data);
  if (document.name) out["title"] = *document.name;
  return out;
}

std::string unsupported_document_text(const conversation::DocumentContent& document, std::string_view reason) {
  if (!document.name) return fmt::format("[document ({}) not sent: {}]", document.mime_type, reason);
  return fmt::format("[document \"{}\" ({}) not sent: {}]", *document.name, document.mime_type, reason);
}

}  // namespace documents

}  // namespace nuvex::provider_types
