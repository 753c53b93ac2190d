#pragma once

// Images and documents on their way to a model: loading an image file the
// user named, spotting such a path in typed text, and the two JSON shapes
// (OpenAI style, Anthropic style) that model APIs take for them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::provider_types {

enum class ImageWireFormat { OpenAi, Anthropic };

namespace images {

inline constexpr std::uint64_t kMaxImageBytes = 20 * 1024 * 1024;

// Every failure is a RequestFailed error naming what was wrong with the file.
ProviderResult<mcp::ImageContent> load_image_file(const std::filesystem::path& path);

// Reads the open descriptor `fd` to its end, but never more than
// kMaxImageBytes + 1 bytes, so a caller sees that a file is too large without
// holding all of it. Takes ownership of `fd` and closes it.
base::Result<std::string> read_bounded(int fd);

// True when `bytes` (at least 4 of them) start with a GIF, JPEG or PNG signature.
bool has_image_magic(std::string_view bytes);

// True for an absolute path naming a readable regular file whose first bytes
// are an image signature.
bool is_existing_image_path(std::string_view path);

// The first path of an existing image file (absolute, ending in .png, .jpg or
// .jpeg) that appears in free text, possibly quoted or with backslash-escaped
// characters; the returned path is the one that exists on disk.
std::optional<std::string> detect_image_path(std::string_view text);

base::Json convert_image(const mcp::ImageContent& image, ImageWireFormat format);

}  // namespace images

namespace documents {

base::Json convert_document(const conversation::DocumentContent& document, ImageWireFormat format);

// The placeholder text for a document a provider cannot take.
std::string unsupported_document_text(const conversation::DocumentContent& document, std::string_view reason);

}  // namespace documents

}  // namespace nuvex::provider_types
