#include "mcp_sdk/types.hpp"

#include <fmt/format.h>

namespace nuvex::mcp {

namespace {

using Object = Json::object_t;
using base::present;
using base::take_optional_object;
using base::take_optional_string;
using base::take_optional_value;
using base::take_required_string;

// Readers below walk an object's members once, noting where each known key
// sits, and only then convert; a missing or refused member is reported after
// the walk. Null of an optional member reads as absent.
Result<std::optional<Annotations>> take_optional_annotations(Json* v) {
  if (!present(v)) return std::optional<Annotations>();
  return std::optional<Annotations>(NUVEX_TRY(from_json(*v, Tag<Annotations>{})));
}

void put_meta_and_annotations(Json& out, const std::optional<Json>& meta,
                              const std::optional<Annotations>& annotations) {
  if (meta) out["_meta"] = *meta;
  if (annotations) out["annotations"] = to_json(*annotations);
}

// The members shared by image and audio items.
struct MediaFields {
  std::string data;
  std::string mime_type;
  std::optional<Json> meta;
  std::optional<Annotations> annotations;
};

Result<MediaFields> read_media(Json& v, std::string_view expecting) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, expecting));
  Json *data = nullptr, *mime = nullptr, *meta = nullptr, *ann = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "data") data = &m;
    else if (k == "mimeType") mime = &m;
    else if (k == "_meta") meta = &m;
    else if (k == "annotations") ann = &m;
  }
  MediaFields f;
  f.data = NUVEX_TRY(take_required_string(data, "data"));
  f.mime_type = NUVEX_TRY(take_required_string(mime, "mimeType"));
  f.meta = NUVEX_TRY(take_optional_object(meta));
  f.annotations = NUVEX_TRY(take_optional_annotations(ann));
  return f;
}

void write_media(Json& out, const std::string& data, const std::string& mime_type, const std::optional<Json>& meta,
                 const std::optional<Annotations>& annotations) {
  out["data"] = data;
  out["mimeType"] = mime_type;
  put_meta_and_annotations(out, meta, annotations);
}

Result<AudioContent> read_audio(Json& v) {
  MediaFields f = NUVEX_TRY(read_media(v, "struct AudioContent"));
  return AudioContent{std::move(f.data), std::move(f.mime_type), std::move(f.meta), std::move(f.annotations)};
}

Result<EmbeddedResource> read_embedded_resource(Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct EmbeddedResource"));
  Json *resource = nullptr, *meta = nullptr, *ann = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "resource") resource = &m;
    else if (k == "_meta") meta = &m;
    else if (k == "annotations") ann = &m;
  }
  if (!resource) return std::unexpected(base::missing_field("resource"));
  EmbeddedResource r{NUVEX_TRY(from_json(*resource, Tag<ResourceContents>{})), {}, {}};
  r.meta = NUVEX_TRY(take_optional_object(meta));
  r.annotations = NUVEX_TRY(take_optional_annotations(ann));
  return r;
}

Result<ResourceLink> read_resource_link(Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ResourceLink"));
  Json *uri = nullptr, *name = nullptr, *title = nullptr, *description = nullptr, *mime = nullptr, *size = nullptr,
       *icons = nullptr, *meta = nullptr, *ann = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "uri") uri = &m;
    else if (k == "name") name = &m;
    else if (k == "title") title = &m;
    else if (k == "description") description = &m;
    else if (k == "mimeType") mime = &m;
    else if (k == "size") size = &m;
    else if (k == "icons") icons = &m;
    else if (k == "_meta") meta = &m;
    else if (k == "annotations") ann = &m;
  }
  ResourceLink r;
  r.uri = NUVEX_TRY(take_required_string(uri, "uri"));
  r.name = NUVEX_TRY(take_required_string(name, "name"));
  r.title = NUVEX_TRY(take_optional_string(title));
  r.description = NUVEX_TRY(take_optional_string(description));
  r.mime_type = NUVEX_TRY(take_optional_string(mime));
  if (present(size)) r.size = NUVEX_TRY(base::read_u64(*size));
  if (present(icons)) {
    if (!icons->is_array()) return std::unexpected(base::invalid_type(*icons, "a sequence"));
    r.icons = std::move(*icons);
  }
  r.meta = NUVEX_TRY(take_optional_object(meta));
  r.annotations = NUVEX_TRY(take_optional_annotations(ann));
  return r;
}

constexpr std::string_view kRoles[] = {"user", "assistant"};
constexpr std::string_view kContentTypes[] = {"text", "image", "audio", "resource", "resource_link"};

}  // namespace

const std::optional<Annotations>& annotations_of(const Content& c) {
  return std::visit([](const auto& item) -> const std::optional<Annotations>& { return item.annotations; }, c);
}

std::string ErrorData::display() const {
  if (data) return fmt::format("{}: {}({})", code, message, base::to_compact(*data));
  return fmt::format("{}: {}", code, message);
}

// ---- writing ----

Json to_json(Role r) { return Json(kRoles[static_cast<int>(r)]); }

Json to_json(const Annotations& a) {
  Json out = Json::object();
  if (a.audience) {
    Json list = Json::array();
    for (Role r : *a.audience) list.push_back(to_json(r));
    out["audience"] = std::move(list);
  }
  if (a.priority) out["priority"] = *a.priority;
  if (a.last_modified) out["lastModified"] = *a.last_modified;
  return out;
}

void write_fields(Json& out, const TextContent& c) {
  out["text"] = c.text;
  put_meta_and_annotations(out, c.meta, c.annotations);
}

void write_fields(Json& out, const ImageContent& c) { write_media(out, c.data, c.mime_type, c.meta, c.annotations); }

Json to_json(const ResourceContents& r) {
  Json out = Json::object();
  std::visit(
      [&](const auto& res) {
        out["uri"] = res.uri;
        if (res.mime_type) out["mimeType"] = *res.mime_type;
        if constexpr (std::is_same_v<std::decay_t<decltype(res)>, TextResourceContents>)
          out["text"] = res.text;
        else
          out["blob"] = res.blob;
        if (res.meta) out["_meta"] = *res.meta;
      },
      r);
  return out;
}

Json to_json(const Content& c) {
  Json out = Json::object();
  out["type"] = kContentTypes[c.index()];
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, TextContent> || std::is_same_v<T, ImageContent>) {
          write_fields(out, item);
        } else if constexpr (std::is_same_v<T, AudioContent>) {
          write_media(out, item.data, item.mime_type, item.meta, item.annotations);
        } else if constexpr (std::is_same_v<T, EmbeddedResource>) {
          out["resource"] = to_json(item.resource);
          put_meta_and_annotations(out, item.meta, item.annotations);
        } else {
          out["uri"] = item.uri;
          out["name"] = item.name;
          if (item.title) out["title"] = *item.title;
          if (item.description) out["description"] = *item.description;
          if (item.mime_type) out["mimeType"] = *item.mime_type;
          if (item.size) out["size"] = *item.size;
          if (item.icons) out["icons"] = *item.icons;
          put_meta_and_annotations(out, item.meta, item.annotations);
        }
      },
      c);
  return out;
}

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

Json to_json(const ErrorData& e) {
  Json out = Json::object();
  out["code"] = e.code;
  out["message"] = e.message;
  if (e.data) out["data"] = *e.data;
  return out;
}

Json to_json(const PromptMessage& m) {
  Json out = Json::object();
  out["role"] = to_json(m.role);
  out["content"] = to_json(m.content);
  return out;
}

Json to_json(const Tool& t) {
  Json out = Json::object();
  out["name"] = t.name;
  if (t.title) out["title"] = *t.title;
  if (t.description) out["description"] = *t.description;
  out["inputSchema"] = t.input_schema;
  if (t.output_schema) out["outputSchema"] = *t.output_schema;
  if (t.annotations) out["annotations"] = *t.annotations;
  if (t.icons) out["icons"] = *t.icons;
  if (t.meta) out["_meta"] = *t.meta;
  return out;
}

// ---- reading ----

Result<Role> from_json(Json& v, Tag<Role>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum Role"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "user") return Role::User;
  if (s == "assistant") return Role::Assistant;
  return std::unexpected(base::unknown_variant(s, kRoles));
}

Result<Annotations> from_json(Json& v, Tag<Annotations>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Annotations"));
  Json *audience = nullptr, *priority = nullptr, *last_modified = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "audience") audience = &m;
    else if (k == "priority") priority = &m;
    else if (k == "lastModified") last_modified = &m;
  }
  Annotations a;
  if (present(audience)) {
    if (!audience->is_array()) return std::unexpected(base::invalid_type(*audience, "a sequence"));
    std::vector<Role> roles;
    for (auto& r : *audience) roles.push_back(NUVEX_TRY(from_json(r, Tag<Role>{})));
    a.audience = std::move(roles);
  }
  if (present(priority)) a.priority = NUVEX_TRY(base::read_f64(*priority));
  a.last_modified = NUVEX_TRY(take_optional_string(last_modified));
  return a;
}

Result<TextContent> from_json(Json& v, Tag<TextContent>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct TextContent"));
  Json *text = nullptr, *meta = nullptr, *ann = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "text") text = &m;
    else if (k == "_meta") meta = &m;
    else if (k == "annotations") ann = &m;
  }
  TextContent c;
  c.text = NUVEX_TRY(take_required_string(text, "text"));
  c.meta = NUVEX_TRY(take_optional_object(meta));
  c.annotations = NUVEX_TRY(take_optional_annotations(ann));
  return c;
}

Result<ImageContent> from_json(Json& v, Tag<ImageContent>) {
  MediaFields f = NUVEX_TRY(read_media(v, "struct ImageContent"));
  return ImageContent{std::move(f.data), std::move(f.mime_type), std::move(f.meta), std::move(f.annotations)};
}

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

Result<Content> from_json(Json& v, Tag<Content>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "internally tagged enum RawContent"));
  Json* type = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "type") {
      type = &m;
      break;
    }
  }
  if (!type) return std::unexpected(base::missing_field("type"));
  if (!type->is_string()) return std::unexpected(base::invalid_type(*type, "variant identifier"));
  const auto& t = type->get_ref<const std::string&>();
  if (t == "text") return Content(NUVEX_TRY(from_json(v, Tag<TextContent>{})));
  if (t == "image") return Content(NUVEX_TRY(from_json(v, Tag<ImageContent>{})));
  if (t == "audio") return Content(NUVEX_TRY(read_audio(v)));
  if (t == "resource") return Content(NUVEX_TRY(read_embedded_resource(v)));
  if (t == "resource_link") return Content(NUVEX_TRY(read_resource_link(v)));
  return std::unexpected(base::unknown_variant(t, kContentTypes));
}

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

Result<ErrorData> from_json(Json& v, Tag<ErrorData>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ErrorData"));
  Json *code = nullptr, *message = nullptr, *data = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "code") code = &m;
    else if (k == "message") message = &m;
    else if (k == "data") data = &m;
  }
  if (!code) return std::unexpected(base::missing_field("code"));
  ErrorData e;
  e.code = NUVEX_TRY(base::read_i32(*code));
  e.message = NUVEX_TRY(take_required_string(message, "message"));
  e.data = take_optional_value(data);
  return e;
}

Result<PromptMessage> from_json(Json& v, Tag<PromptMessage>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct PromptMessage"));
  Json *role = nullptr, *content = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "role") role = &m;
    else if (k == "content") content = &m;
  }
  if (!role) return std::unexpected(base::missing_field("role"));
  Role r = NUVEX_TRY(from_json(*role, Tag<Role>{}));
  if (!content) return std::unexpected(base::missing_field("content"));
  return PromptMessage{r, NUVEX_TRY(from_json(*content, Tag<Content>{}))};
}

Result<Tool> from_json(Json& v, Tag<Tool>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Tool"));
  Json *name = nullptr, *title = nullptr, *description = nullptr, *input = nullptr, *output = nullptr,
       *annotations = nullptr, *icons = nullptr, *meta = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "name") name = &m;
    else if (k == "title") title = &m;
    else if (k == "description") description = &m;
    else if (k == "inputSchema") input = &m;
    else if (k == "outputSchema") output = &m;
    else if (k == "annotations") annotations = &m;
    else if (k == "icons") icons = &m;
    else if (k == "_meta") meta = &m;
  }
  Tool t;
  t.name = NUVEX_TRY(take_required_string(name, "name"));
  t.title = NUVEX_TRY(take_optional_string(title));
  t.description = NUVEX_TRY(take_optional_string(description));
  t.input_schema = NUVEX_TRY(base::take_required_object(input, "inputSchema"));
  t.output_schema = NUVEX_TRY(take_optional_object(output));
  t.annotations = NUVEX_TRY(take_optional_object(annotations));
  if (present(icons)) {
    if (!icons->is_array()) return std::unexpected(base::invalid_type(*icons, "a sequence"));
    t.icons = std::move(*icons);
  }
  t.meta = NUVEX_TRY(take_optional_object(meta));
  return t;
}

}  // namespace nuvex::mcp
