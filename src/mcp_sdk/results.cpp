#include "mcp_sdk/results.hpp"

namespace nuvex::mcp {

namespace {

using Object = Json::object_t;
using base::present;
using base::take_optional_object;
using base::take_optional_string;
using base::take_required_string;

template <class T>
Result<std::vector<T>> take_list(Json* v, std::string_view key) {
  if (!v) return std::unexpected(base::missing_field(key));
  if (!v->is_array()) return std::unexpected(base::invalid_type(*v, "a sequence"));
  std::vector<T> out;
  out.reserve(v->size());
  for (auto& item : *v) out.push_back(NUVEX_TRY(from_json(item, Tag<T>{})));
  return out;
}

// The members every paged list result has beside its items.
struct Page {
  Json* items = nullptr;
  Json* cursor = nullptr;
  Json* meta = nullptr;
};

Result<Page> walk_page(Json& v, std::string_view items_key, std::string_view expecting) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, expecting));
  Page p;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == items_key) p.items = &m;
    else if (k == "nextCursor") p.cursor = &m;
    else if (k == "_meta") p.meta = &m;
  }
  return p;
}

}  // namespace

Result<Resource> from_json(Json& v, Tag<Resource>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Resource"));
  Resource r;
  r.raw = v;
  Json *uri = nullptr, *name = nullptr, *title = nullptr, *description = nullptr, *mime = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "uri") uri = &m;
    else if (k == "name") name = &m;
    else if (k == "title") title = &m;
    else if (k == "description") description = &m;
    else if (k == "mimeType") mime = &m;
  }
  r.uri = NUVEX_TRY(take_required_string(uri, "uri"));
  r.name = NUVEX_TRY(take_required_string(name, "name"));
  r.title = NUVEX_TRY(take_optional_string(title));
  r.description = NUVEX_TRY(take_optional_string(description));
  r.mime_type = NUVEX_TRY(take_optional_string(mime));
  return r;
}

Result<PromptArgument> from_json(Json& v, Tag<PromptArgument>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct PromptArgument"));
  Json *name = nullptr, *description = nullptr, *required = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "name") name = &m;
    else if (k == "description") description = &m;
    else if (k == "required") required = &m;
  }
  PromptArgument a;
  a.name = NUVEX_TRY(take_required_string(name, "name"));
  a.description = NUVEX_TRY(take_optional_string(description));
  if (present(required)) a.required = NUVEX_TRY(base::read_bool(*required));
  return a;
}

Result<Prompt> from_json(Json& v, Tag<Prompt>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Prompt"));
  Json *name = nullptr, *title = nullptr, *description = nullptr, *arguments = nullptr, *meta = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "name") name = &m;
    else if (k == "title") title = &m;
    else if (k == "description") description = &m;
    else if (k == "arguments") arguments = &m;
    else if (k == "_meta") meta = &m;
  }
  Prompt p;
  p.name = NUVEX_TRY(take_required_string(name, "name"));
  p.title = NUVEX_TRY(take_optional_string(title));
  p.description = NUVEX_TRY(take_optional_string(description));
  if (present(arguments)) p.arguments = NUVEX_TRY(take_list<PromptArgument>(arguments, "arguments"));
  p.meta = NUVEX_TRY(take_optional_object(meta));
  return p;
}

Result<ListToolsResult> from_json(Json& v, Tag<ListToolsResult>) {
  Page p = NUVEX_TRY(walk_page(v, "tools", "struct ListToolsResult"));
  ListToolsResult r;
  r.tools = NUVEX_TRY(take_list<Tool>(p.items, "tools"));
  r.next_cursor = NUVEX_TRY(take_optional_string(p.cursor));
  r.meta = NUVEX_TRY(take_optional_object(p.meta));
  return r;
}

Result<ListResourcesResult> from_json(Json& v, Tag<ListResourcesResult>) {
  Page p = NUVEX_TRY(walk_page(v, "resources", "struct ListResourcesResult"));
  ListResourcesResult r;
  r.resources = NUVEX_TRY(take_list<Resource>(p.items, "resources"));
  r.next_cursor = NUVEX_TRY(take_optional_string(p.cursor));
  r.meta = NUVEX_TRY(take_optional_object(p.meta));
  return r;
}

Result<ListPromptsResult> from_json(Json& v, Tag<ListPromptsResult>) {
  Page p = NUVEX_TRY(walk_page(v, "prompts", "struct ListPromptsResult"));
  ListPromptsResult r;
  r.prompts = NUVEX_TRY(take_list<Prompt>(p.items, "prompts"));
  r.next_cursor = NUVEX_TRY(take_optional_string(p.cursor));
  r.meta = NUVEX_TRY(take_optional_object(p.meta));
  return r;
}

namespace {

void put_page_tail(Json& out, const std::optional<std::string>& cursor, const std::optional<Json>& meta) {
  if (cursor) out["nextCursor"] = *cursor;
  if (meta) out["_meta"] = *meta;
}

}  // namespace

Json to_json(const ListToolsResult& r) {
  Json tools = Json::array();
  for (const auto& tool : r.tools) tools.push_back(to_json(tool));
  Json out = Json::object();
  out["tools"] = std::move(tools);
  put_page_tail(out, r.next_cursor, r.meta);
  return out;
}

Json to_json(const ListResourcesResult& r) {
  Json resources = Json::array();
  for (const auto& resource : r.resources) resources.push_back(resource.raw);
  Json out = Json::object();
  out["resources"] = std::move(resources);
  put_page_tail(out, r.next_cursor, r.meta);
  return out;
}

Json to_json(const PromptArgument& a) {
  Json out = Json::object();
  out["name"] = a.name;
  if (a.description) out["description"] = *a.description;
  if (a.required) out["required"] = *a.required;
  return out;
}

Json to_json(const Prompt& p) {
  Json out = Json::object();
  out["name"] = p.name;
  if (p.title) out["title"] = *p.title;
  if (p.description) out["description"] = *p.description;
  if (!p.arguments.empty()) {
    Json arguments = Json::array();
    for (const auto& argument : p.arguments) arguments.push_back(to_json(argument));
    out["arguments"] = std::move(arguments);
  }
  if (p.meta) out["_meta"] = *p.meta;
  return out;
}

Json to_json(const ReadResourceResult& r) {
  Json contents = Json::array();
  for (const auto& c : r.contents) contents.push_back(to_json(c));
  Json out = Json::object();
  out["contents"] = std::move(contents);
  if (r.meta) out["_meta"] = *r.meta;
  return out;
}

Result<ReadResourceResult> from_json(Json& v, Tag<ReadResourceResult>) {
  Page p = NUVEX_TRY(walk_page(v, "contents", "struct ReadResourceResult"));
  ReadResourceResult r;
  r.contents = NUVEX_TRY(take_list<ResourceContents>(p.items, "contents"));
  r.meta = NUVEX_TRY(take_optional_object(p.meta));
  return r;
}

Result<GetPromptResult> from_json(Json& v, Tag<GetPromptResult>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct GetPromptResult"));
  Json *description = nullptr, *messages = nullptr, *meta = nullptr;
  for (auto& [k, m] : v.get_ref<Object&>()) {
    if (k == "description") description = &m;
    else if (k == "messages") messages = &m;
    else if (k == "_meta") meta = &m;
  }
  GetPromptResult r;
  r.description = NUVEX_TRY(take_optional_string(description));
  r.messages = NUVEX_TRY(take_list<PromptMessage>(messages, "messages"));
  r.meta = NUVEX_TRY(take_optional_object(meta));
  return r;
}

}  // namespace nuvex::mcp
