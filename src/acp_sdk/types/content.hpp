#pragma once

// Content blocks: what prompts, message chunks and tool results carry.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk {

using base::Json;
using base::Result;
using base::Tag;

enum class Role { Assistant, User };  // "assistant", "user"

struct Annotations {
  std::optional<std::vector<Role>> audience;
  std::optional<std::string> last_modified;  // "lastModified"
  std::optional<double> priority;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const Annotations&) const = default;
};

struct TextContent {
  std::optional<Annotations> annotations;
  std::string text;
  std::optional<Json> meta;
  bool operator==(const TextContent&) const = default;
};

struct ImageContent {
  std::optional<Annotations> annotations;
  std::string data;       // Base64
  std::string mime_type;  // "mimeType"
  std::optional<std::string> uri;
  std::optional<Json> meta;
  bool operator==(const ImageContent&) const = default;
};

struct AudioContent {
  std::optional<Annotations> annotations;
  std::string data;  // Base64
  std::string mime_type;
  std::optional<Json> meta;
  bool operator==(const AudioContent&) const = default;
};

struct ResourceLink {
  std::optional<Annotations> annotations;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<std::string> title;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const ResourceLink&) const = default;
};

struct TextResourceContents {
  std::optional<std::string> mime_type;
  std::string text;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const TextResourceContents&) const = default;
};

struct BlobResourceContents {
  std::string blob;  // Base64
  std::optional<std::string> mime_type;
  std::string uri;
  std::optional<Json> meta;
  bool operator==(const BlobResourceContents&) const = default;
};

// Told apart by which of "text" and "blob" is present.
using EmbeddedResourceResource = std::variant<TextResourceContents, BlobResourceContents>;

struct EmbeddedResource {
  std::optional<Annotations> annotations;
  EmbeddedResourceResource resource;
  std::optional<Json> meta;
  bool operator==(const EmbeddedResource&) const = default;
};

// Tagged by "type": "text", "image", "audio", "resource_link", "resource".
using ContentBlock = std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

Json to_json(Role v);
Result<Role> from_json(Json& v, Tag<Role>);
Json to_json(const Annotations& v);
Result<Annotations> from_json(Json& v, Tag<Annotations>);
Json to_json(const TextResourceContents& v);
Result<TextResourceContents> from_json(Json& v, Tag<TextResourceContents>);
Json to_json(const BlobResourceContents& v);
Result<BlobResourceContents> from_json(Json& v, Tag<BlobResourceContents>);
Json to_json(const EmbeddedResourceResource& v);
Result<EmbeddedResourceResource> from_json(Json& v, Tag<EmbeddedResourceResource>);
Json to_json(const TextContent& v);
Result<TextContent> from_json(Json& v, Tag<TextContent>);
Json to_json(const ImageContent& v);
Result<ImageContent> from_json(Json& v, Tag<ImageContent>);
Json to_json(const AudioContent& v);
Result<AudioContent> from_json(Json& v, Tag<AudioContent>);
Json to_json(const ResourceLink& v);
Result<ResourceLink> from_json(Json& v, Tag<ResourceLink>);
Json to_json(const EmbeddedResource& v);
Result<EmbeddedResource> from_json(Json& v, Tag<EmbeddedResource>);
Json to_json(const ContentBlock& v);
Result<ContentBlock> from_json(Json& v, Tag<ContentBlock>);

}  // namespace nuvex::acp_sdk
