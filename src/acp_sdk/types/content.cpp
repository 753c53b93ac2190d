#include "acp_sdk/types/content.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kRoles = codec::choices<Role>({{"assistant", Role::Assistant}, {"user", Role::User}});

}  // namespace

Json to_json(Role v) { return codec::write_choice(kRoles, v); }
Result<Role> from_json(Json& v, Tag<Role>) { return codec::read_choice(kRoles, v); }

namespace {

constexpr auto kAnnotations = codec::record<Annotations>(
    "Annotations", codec::optional("audience", &Annotations::audience),
    codec::optional("lastModified", &Annotations::last_modified), codec::optional("priority", &Annotations::priority),
    codec::optional("_meta", &Annotations::meta));

constexpr auto kTextContent = codec::record<TextContent>(
    "TextContent", codec::optional("annotations", &TextContent::annotations),
    codec::required("text", &TextContent::text), codec::optional("_meta", &TextContent::meta));

constexpr auto kImageContent = codec::record<ImageContent>(
    "ImageContent", codec::optional("annotations", &ImageContent::annotations),
    codec::required("data", &ImageContent::data), codec::required("mimeType", &ImageContent::mime_type),
    codec::optional("uri", &ImageContent::uri), codec::optional("_meta", &ImageContent::meta));

constexpr auto kAudioContent = codec::record<AudioContent>(
    "AudioContent", codec::optional("annotations", &AudioContent::annotations),
    codec::required("data", &AudioContent::data), codec::required("mimeType", &AudioContent::mime_type),
    codec::optional("_meta", &AudioContent::meta));

constexpr auto kResourceLink = codec::record<ResourceLink>(
    "ResourceLink", codec::optional("annotations", &ResourceLink::annotations),
    codec::optional("description", &ResourceLink::description), codec::optional("mimeType", &ResourceLink::mime_type),
    codec::required("name", &ResourceLink::name), codec::optional("size", &ResourceLink::size),
    codec::optional("title", &ResourceLink::title), codec::required("uri", &ResourceLink::uri),
    codec::optional("_meta", &ResourceLink::meta));

constexpr auto kTextResourceContents = codec::record<TextResourceContents>(
    "TextResourceContents", codec::optional("mimeType", &TextResourceContents::mime_type),
    codec::required("text", &TextResourceContents::text), codec::required("uri", &TextResourceContents::uri),
    codec::optional("_meta", &TextResourceContents::meta));

constexpr auto kBlobResourceContents = codec::record<BlobResourceContents>(
    "BlobResourceContents", codec::required("blob", &BlobResourceContents::blob),
    codec::optional("mimeType", &BlobResourceContents::mime_type), codec::required("uri", &BlobResourceContents::uri),
    codec::optional("_meta", &BlobResourceContents::meta));

constexpr auto kEmbeddedResource = codec::record<EmbeddedResource>(
    "EmbeddedResource", codec::optional("annotations", &EmbeddedResource::annotations),
    codec::required("resource", &EmbeddedResource::resource), codec::optional("_meta", &EmbeddedResource::meta));

}  // namespace

Json to_json(const TextContent& v) { return codec::write(kTextContent, v); }
Result<TextContent> from_json(Json& v, Tag<TextContent>) { return codec::read(kTextContent, v); }
Json to_json(const ImageContent& v) { return codec::write(kImageContent, v); }
Result<ImageContent> from_json(Json& v, Tag<ImageContent>) { return codec::read(kImageContent, v); }
Json to_json(const AudioContent& v) { return codec::write(kAudioContent, v); }
Result<AudioContent> from_json(Json& v, Tag<AudioContent>) { return codec::read(kAudioContent, v); }
Json to_json(const ResourceLink& v) { return codec::write(kResourceLink, v); }
Result<ResourceLink> from_json(Json& v, Tag<ResourceLink>) { return codec::read(kResourceLink, v); }
Json to_json(const EmbeddedResource& v) { return codec::write(kEmbeddedResource, v); }
Result<EmbeddedResource> from_json(Json& v, Tag<EmbeddedResource>) { return codec::read(kEmbeddedResource, v); }

Json to_json(const Annotations& v) { return codec::write(kAnnotations, v); }
Result<Annotations> from_json(Json& v, Tag<Annotations>) { return codec::read(kAnnotations, v); }
Json to_json(const TextResourceContents& v) { return codec::write(kTextResourceContents, v); }
Result<TextResourceContents> from_json(Json& v, Tag<TextResourceContents>) {
  return codec::read(kTextResourceContents, v);
}
Json to_json(const BlobResourceContents& v) { return codec::write(kBlobResourceContents, v); }
Result<BlobResourceContents> from_json(Json& v, Tag<BlobResourceContents>) {
  return codec::read(kBlobResourceContents, v);
}

Json to_json(const EmbeddedResourceResource& v) {
  return std::visit([](const auto& r) { return to_json(r); }, v);
}

// Untagged: text contents carry "text", blob contents "blob".
Result<EmbeddedResourceResource> from_json(Json& v, Tag<EmbeddedResourceResource>) {
  if (v.is_object() && base::find_member(v, "text"))
    return EmbeddedResourceResource(NUVEX_TRY(codec::read(kTextResourceContents, v)));
  if (v.is_object() && base::find_member(v, "blob"))
    return EmbeddedResourceResource(NUVEX_TRY(codec::read(kBlobResourceContents, v)));
  return std::unexpected(base::Error("data did not match any variant of untagged enum EmbeddedResourceResource"));
}

namespace {
constexpr auto kContentBlocks = codec::tagged<ContentBlock>(
    "type", "ContentBlock", codec::alternative<TextContent>("text"), codec::alternative<ImageContent>("image"),
    codec::alternative<AudioContent>("audio"), codec::alternative<ResourceLink>("resource_link"),
    codec::alternative<EmbeddedResource>("resource"));
}  // namespace

Json to_json(const ContentBlock& v) { return codec::write_union(kContentBlocks, v); }
Result<ContentBlock> from_json(Json& v, Tag<ContentBlock>) { return codec::read_union(kContentBlocks, v); }

}  // namespace nuvex::acp_sdk
