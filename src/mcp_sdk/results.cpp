#include "mcp_sdk/results.hpp"

#include "base/record_codec.hpp"

namespace nuvex::mcp {

namespace {

namespace codec = base::codec;

// A list that null leaves empty, as servers write it for "no arguments".
template <class T>
Result<std::vector<T>> list_or_null(Json& v) {
  if (v.is_null()) return std::vector<T>();
  return from_json(v, Tag<std::vector<T>>{});
}

// Results come from servers of every make, so their readers report the first
// failing field of the table whatever the order of the answer.
constexpr auto kResourceFields =
    codec::record<Resource>("Resource", codec::required("uri", &Resource::uri),
                            codec::required("name", &Resource::name), codec::optional("title", &Resource::title),
                            codec::optional("description", &Resource::description),
                            codec::optional("mimeType", &Resource::mime_type))
        .objects_only()
        .in_table_order();

constexpr auto kPromptArgumentFields =
    codec::record<PromptArgument>("PromptArgument", codec::required("name", &PromptArgument::name),
                                  codec::optional("description", &PromptArgument::description),
                                  codec::optional("required", &PromptArgument::required))
        .objects_only()
        .in_table_order();

constexpr auto kPromptFields =
    codec::record<Prompt>("Prompt", codec::required("name", &Prompt::name), codec::optional("title", &Prompt::title),
                          codec::optional("description", &Prompt::description),
                          codec::omitted_when_empty("arguments", &Prompt::arguments).via(list_or_null<PromptArgument>),
                          codec::optional("_meta", &Prompt::meta).via(codec::object))
        .objects_only()
        .in_table_order();

constexpr auto kListToolsFields =
    codec::record<ListToolsResult>("ListToolsResult", codec::required("tools", &ListToolsResult::tools),
                                   codec::optional("nextCursor", &ListToolsResult::next_cursor),
                                   codec::optional("_meta", &ListToolsResult::meta).via(codec::object))
        .objects_only()
        .in_table_order();

constexpr auto kListResourcesFields =
    codec::record<ListResourcesResult>("ListResourcesResult",
                                       codec::required("resources", &ListResourcesResult::resources),
                                       codec::optional("nextCursor", &ListResourcesResult::next_cursor),
                                       codec::optional("_meta", &ListResourcesResult::meta).via(codec::object))
        .objects_only()
        .in_table_order();

constexpr auto kReadResourceFields =
    codec::record<ReadResourceResult>("ReadResourceResult", codec::required("contents", &ReadResourceResult::contents),
                                      codec::optional("_meta", &ReadResourceResult::meta).via(codec::object))
        .objects_only()
        .in_table_order();

constexpr auto kListPromptsFields =
    codec::record<ListPromptsResult>("ListPromptsResult", codec::required("prompts", &ListPromptsResult::prompts),
                                     codec::optional("nextCursor", &ListPromptsResult::next_cursor),
                                     codec::optional("_meta", &ListPromptsResult::meta).via(codec::object))
        .objects_only()
        .in_table_order();

constexpr auto kGetPromptFields =
    codec::record<GetPromptResult>("GetPromptResult", codec::optional("description", &GetPromptResult::description),
                                   codec::required("messages", &GetPromptResult::messages),
                                   codec::optional("_meta", &GetPromptResult::meta).via(codec::object))
        .objects_only()
        .in_table_order();

}  // namespace

// Each resource is written as it was listed.
static Json to_json(const Resource& r) { return r.raw; }

Result<Resource> from_json(Json& v, Tag<Resource>) {
  Resource r;
  if (v.is_object()) r.raw = v;
  NUVEX_TRY(codec::read_into(kResourceFields, v, r));
  return r;
}

Result<PromptArgument> from_json(Json& v, Tag<PromptArgument>) { return codec::read(kPromptArgumentFields, v); }
Result<Prompt> from_json(Json& v, Tag<Prompt>) { return codec::read(kPromptFields, v); }
Result<ListToolsResult> from_json(Json& v, Tag<ListToolsResult>) { return codec::read(kListToolsFields, v); }
Result<ListResourcesResult> from_json(Json& v, Tag<ListResourcesResult>) {
  return codec::read(kListResourcesFields, v);
}
Result<ReadResourceResult> from_json(Json& v, Tag<ReadResourceResult>) { return codec::read(kReadResourceFields, v); }
Result<ListPromptsResult> from_json(Json& v, Tag<ListPromptsResult>) { return codec::read(kListPromptsFields, v); }
Result<GetPromptResult> from_json(Json& v, Tag<GetPromptResult>) { return codec::read(kGetPromptFields, v); }

Json to_json(const ListToolsResult& r) { return codec::write(kListToolsFields, r); }
Json to_json(const ListResourcesResult& r) { return codec::write(kListResourcesFields, r); }
Json to_json(const PromptArgument& a) { return codec::write(kPromptArgumentFields, a); }
Json to_json(const Prompt& p) { return codec::write(kPromptFields, p); }
Json to_json(const ReadResourceResult& r) { return codec::write(kReadResourceFields, r); }

}  // namespace nuvex::mcp
