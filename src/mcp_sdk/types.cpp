#include "mcp_sdk/types.hpp"

#include <fmt/format.h>

#include "base/record_codec.hpp"

namespace nuvex::mcp {

namespace {

namespace codec = base::codec;

using Object = Json::object_t;
using base::present;
using base::take_optional_object;
using base::take_optional_string;
using base::take_optional_value;

// Servers of every make send these, so the readers report the first failing
// field of the table whatever the order of the answer, and take objects only.
template <class R, class... F>
constexpr auto table(std::string_view name, F... fields) {
  return codec::record<R>(name, fields...).objects_only().in_table_order();
}

constexpr auto kAnnotationsFields = table<Annotations>(
    "Annotations", codec::optional("audience", &Annotations::audience),
    codec::optional("priority", &Annotations::priority), codec::optional("lastModified", &Annotations::last_modified));

constexpr auto kTextFields = table<TextContent>("TextContent", codec::required("text", &TextContent::text),
                                                codec::optional("_meta", &TextContent::meta).via(codec::object),
                                                codec::optional("annotations", &TextContent::annotations));

template <class Media>
constexpr auto media_table(std::string_view name) {
  return table<Media>(name, codec::required("data", &Media::data), codec::required("mimeType", &Media::mime_type),
                      codec::optional("_meta", &Media::meta).via(codec::object),
                      codec::optional("annotations", &Media::annotations));
}
constexpr auto kImageFields = media_table<ImageContent>("ImageContent");
constexpr auto kAudioFields = media_table<AudioContent>("AudioContent");

constexpr auto kEmbeddedFields =
    table<EmbeddedResource>("EmbeddedResource", codec::required("resource", &EmbeddedResource::resource),
                            codec::optional("_meta", &EmbeddedResource::meta).via(codec::object),
                            codec::optional("annotations", &EmbeddedResource::annotations));

constexpr auto kResourceLinkFields = table<ResourceLink>(
    "ResourceLink", codec::required("uri", &ResourceLink::uri), codec::required("name", &ResourceLink::name),
    codec::optional("title", &ResourceLink::title), codec::optional("description", &ResourceLink::description),
    codec::optional("mimeType", &ResourceLink::mime_type), codec::optional("size", &ResourceLink::size),
    codec::optional("icons", &ResourceLink::icons).via(codec::array),
    codec::optional("_meta", &ResourceLink::meta).via(codec::object),
    codec::optional("annotations", &ResourceLink::annotations));

constexpr auto kContentKinds = codec::tagged<Content>(
    "type", "RawContent", codec::alternative<TextContent>("text"), codec::alternative<ImageContent>("image"),
    codec::alternative<AudioContent>("audio"), codec::alternative<EmbeddedResource>("resource"),
    codec::alternative<ResourceLink>("resource_link"));

constexpr auto kErrorDataFields =
    table<ErrorData>("ErrorData", codec::required("code", &ErrorData::code),
                     codec::required("message", &ErrorData::message), codec::optional("data", &ErrorData::data));

constexpr auto kPromptMessageFields =
    table<PromptMessage>("PromptMessage", codec::required("role", &PromptMessage::role),
                         codec::required("content", &PromptMessage::content));

constexpr auto kToolFields = table<Tool>(
    "Tool", codec::required("name", &Tool::name), codec::optional("title", &Tool::title),
    codec::optional("description", &Tool::description),
    codec::required("inputSchema", &Tool::input_schema).via(codec::object),
    codec::optional("outputSchema", &Tool::output_schema).via(codec::object),
    codec::optional("annotations", &Tool::annotations).via(codec::object),
    codec::optional("icons", &Tool::icons).via(codec::array), codec::optional("_meta", &Tool::meta).via(codec::object));

constexpr std::string_view kRoles[] = {"user", "assistant"};

}  // namespace

// The kinds of content without entry points of their own, for the kind table.
static Json to_json(const TextContent& c) { return codec::write(kTextFields, c); }
static Json to_json(const ImageContent& c) { return codec::write(kImageFields, c); }
static Json to_json(const AudioContent& c) { return codec::write(kAudioFields, c); }
static Result<AudioContent> from_json(Json& v, Tag<AudioContent>) { return codec::read(kAudioFields, v); }
static Json to_json(const EmbeddedResource& r) { return codec::write(kEmbeddedFields, r); }
static Result<EmbeddedResource> from_json(Json& v, Tag<EmbeddedResource>) { return codec::read(kEmbeddedFields, v); }
static Json to_json(const ResourceLink& l) { return codec::write(kResourceLinkFields, l); }
static Result<ResourceLink> from_json(Json& v, Tag<ResourceLink>) { return codec::read(kResourceLinkFields, v); }

const std::optional<Annotations>& annotations_of(const Content& c) {
  return std::visit([](const auto& item) -> const std::optional<Annotations>& { return item.annotations; }, c);
}

std::string ErrorData::display() const {
  if (data) return fmt::format("{}: {}({})", code, message, base::to_compact(*data));
  return fmt::format("{}: {}", code, message);
}

// ---- writing ----

Json to_json(Role r) { return Json(kRoles[static_cast<int>(r)]); }

Json to_json(const Annotations& a) { return codec::write(kAnnotationsFields, a); }

Json to_json(const ResourceContents& r) {
  Json out = Json::object();
  std::visit(
      [&](const auto& res) {
        out["uri"] = res.uri;
        if (res.mime_type) out["mimeType"] = *res.mime_type;
        if constexpr (std::is_same_v<std::decay_t<decltype(res)>, TextResourceContents>) out["text"] = res.text;
        else out["blob"] = res.blob;
        if (res.meta) out["_meta"] = *res.meta;
      },
      r);
  return out;
}

Json to_json(const Content& c) { return codec::write_union(kContentKinds, c); }

namespace {
void append_members(Json& out, Json members) {
  for (auto& [k, m] : members.get_ref<Object&>()) out[k] = std::move(m);
}
}  // namespace

void write_fields(Json& out, const TextContent& c) { append_members(out, to_json(c)); }
void write_fields(Json& out, const ImageContent& c) { append_members(out, to_json(c)); }

Json to_json(const CallToolRequestParams& p) {
  Json out = Json::object();
  if (p.meta) out["_meta"] = *p.meta;
  out["name"] = p.name;
  if (p.arguments) out["arguments"] = *p.arguments;
  if (p.input_responses) out["inputResponses"] = *p.input_responses;
  if (p.request_state) out["requestState"] = *p.request_state;
  return out;
}

Json to_json(const CallToolResult& r) {
  Json out = Json::object();
  if (r.result_type) out["resultType"] = *r.result_type;
  Json content = Json::array();
  content.get_ref<Json::array_t&>().reserve(r.content.size());
  for (const auto& c : r.content) content.push_back(to_json(c));
  out["content"] = std::move(content);
  if (r.structured_content) out["structuredContent"] = *r.structured_content;
  if (r.is_error) out["isError"] = *r.is_error;
  if (r.meta) out["_meta"] = *r.meta;
  return out;
}

Json to_json(const ErrorData& e) { return codec::write(kErrorDataFields, e); }

Json to_json(const PromptMessage& m) { return codec::write(kPromptMessageFields, m); }

Json to_json(const Tool& t) { return codec::write(kToolFields, t); }

// ---- reading ----

Result<Role> from_json(Json& v, Tag<Role>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum Role"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "user") return Role::User;
  if (s == "assistant") return Role::Assistant;
  return std::unexpected(base::unknown_variant(s, kRoles));
}

Result<Annotations> from_json(Json& v, Tag<Annotations>) { return codec::read(kAnnotationsFields, v); }

Result<TextContent> from_json(Json& v, Tag<TextContent>) { return codec::read(kTextFields, v); }

Result<ImageContent> from_json(Json& v, Tag<ImageContent>) { return codec::read(kImageFields, v); }

Result<ResourceContents> from_json(Json& v, Tag<ResourceContents>) {
  constexpr std::string_view kNoShape = "data did not match any variant of untagged enum ResourceContents";
  if (!v.is_object()) return base::fail(std::string(kNoShape));
  Json *uri = nullptr, *mime = nullptr, *text = nullptr, *blob = nullptr, *meta = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "uri") uri = &m;
    else if (k == "mimeType") mime = &m;
    else if (k == "text") text = &m;
    else if (k == "blob") blob = &m;
    else if (k == "_meta") meta = &m;
  }
  // The text form wins when both "text" and "blob" are strings.
  const bool is_text = text && text->is_string();
  if (!uri || !uri->is_string() || (!is_text && !(blob && blob->is_string())) ||
      (present(mime) && !mime->is_string()) || (present(meta) && !meta->is_object()))
    return base::fail(std::string(kNoShape));
  std::string uri_text = std::move(uri->get_ref<std::string&>());
  std::optional<std::string> mime_type;
  if (present(mime)) mime_type = std::move(mime->get_ref<std::string&>());
  if (is_text)
    return TextResourceContents{std::move(uri_text), std::move(mime_type), std::move(text->get_ref<std::string&>()),
                                take_optional_value(meta)};
  return BlobResourceContents{std::move(uri_text), std::move(mime_type), std::move(blob->get_ref<std::string&>()),
                              take_optional_value(meta)};
}

Result<Content> from_json(Json& v, Tag<Content>) { return codec::read_union(kContentKinds, v); }

// Every member is checked before any is moved out, so a refused value is left
// intact for a caller that tries it as another shape.
Result<CallToolRequestParams> from_json(Json& v, Tag<CallToolRequestParams>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct CallToolRequestParams"));
  Json *meta = nullptr, *name = nullptr, *arguments = nullptr, *input_responses = nullptr, *request_state = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "_meta") meta = &m;
    else if (k == "name") name = &m;
    else if (k == "arguments") arguments = &m;
    else if (k == "inputResponses") input_responses = &m;
    else if (k == "requestState") request_state = &m;
  }
  if (present(meta) && !meta->is_object()) return std::unexpected(base::invalid_type(*meta, "a map"));
  if (!name) return std::unexpected(base::missing_field("name"));
  if (!name->is_string()) return std::unexpected(base::invalid_type(*name, "a string"));
  if (present(arguments) && !arguments->is_object()) return std::unexpected(base::invalid_type(*arguments, "a map"));
  CallToolRequestParams p;
  p.meta = take_optional_value(meta);
  p.name = std::move(name->get_ref<std::string&>());
  p.arguments = take_optional_value(arguments);
  p.input_responses = take_optional_value(input_responses);
  p.request_state = take_optional_value(request_state);
  return p;
}

Result<CallToolResult> from_json(Json& v, Tag<CallToolResult>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct CallToolResult"));
  Json *result_type = nullptr, *content = nullptr, *structured = nullptr, *is_error = nullptr, *meta = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "resultType") result_type = &m;
    else if (k == "content") content = &m;
    else if (k == "structuredContent") structured = &m;
    else if (k == "isError") is_error = &m;
    else if (k == "_meta") meta = &m;
  }
  if (!content) return std::unexpected(base::missing_field("content"));
  if (!content->is_array()) return std::unexpected(base::invalid_type(*content, "a sequence"));
  CallToolResult r;
  r.result_type = NUVEX_TRY(take_optional_string(result_type));
  auto& items = content->get_ref<Json::array_t&>();
  r.content.reserve(items.size());
  for (auto& item : items) r.content.push_back(NUVEX_TRY(from_json(item, Tag<Content>{})));
  r.structured_content = take_optional_value(structured);
  if (present(is_error)) r.is_error = NUVEX_TRY(base::read_bool(*is_error));
  r.meta = NUVEX_TRY(take_optional_object(meta));
  return r;
}

Result<ErrorData> from_json(Json& v, Tag<ErrorData>) { return codec::read(kErrorDataFields, v); }

Result<PromptMessage> from_json(Json& v, Tag<PromptMessage>) { return codec::read(kPromptMessageFields, v); }

Result<Tool> from_json(Json& v, Tag<Tool>) { return codec::read(kToolFields, v); }

}  // namespace nuvex::mcp
