#include "core/nuvex_apps/nuvex_app.hpp"

#include "base/record_codec.hpp"

namespace nuvex::nuvex_apps {

namespace {

namespace codec = base::codec;

// The window travels as three top-level keys; anything short of all three
// with their types is no window, not an error.
std::optional<WindowProps> read_window(Json& object) {
  Json* width = base::find_member(object, "width");
  Json* height = base::find_member(object, "height");
  Json* resizable = base::find_member(object, "resizable");
  if (!width || !height || !resizable) return std::nullopt;
  auto w = base::read_u32(*width);
  auto h = base::read_u32(*height);
  auto r = base::read_bool(*resizable);
  if (!w || !h || !r) return std::nullopt;
  return WindowProps{*w, *h, *r};
}

constexpr auto kCspFields =
    codec::record<CspMetadata>("CspMetadata", codec::optional("connectDomains", &CspMetadata::connect_domains),
                               codec::optional("resourceDomains", &CspMetadata::resource_domains),
                               codec::optional("frameDomains", &CspMetadata::frame_domains),
                               codec::optional("baseUriDomains", &CspMetadata::base_uri_domains))
        .objects_only()
        .in_table_order();

// Only the flags that are set are written.
constexpr auto kPermissionsFields =
    codec::record<PermissionsMetadata>(
        "PermissionsMetadata", codec::omitted_when_empty("camera", &PermissionsMetadata::camera),
        codec::omitted_when_empty("microphone", &PermissionsMetadata::microphone),
        codec::omitted_when_empty("geolocation", &PermissionsMetadata::geolocation),
        codec::omitted_when_empty("clipboardWrite", &PermissionsMetadata::clipboard_write))
        .objects_only()
        .in_table_order();

constexpr auto kUiFields = codec::record<UiMetadata>("UiMetadata", codec::optional("csp", &UiMetadata::csp),
                                                     codec::omitted_when_empty("permissions", &UiMetadata::permissions),
                                                     codec::optional("domain", &UiMetadata::domain),
                                                     codec::optional("prefersBorder", &UiMetadata::prefers_border))
                               .objects_only()
                               .in_table_order();

constexpr auto kResourceMetadataFields =
    codec::record<ResourceMetadata>("ResourceMetadata", codec::optional("ui", &ResourceMetadata::ui))
        .objects_only()
        .in_table_order();

constexpr auto kResourceFields =
    codec::record<McpAppResource>(
        "McpAppResource", codec::required("uri", &McpAppResource::uri), codec::required("name", &McpAppResource::name),
        codec::optional("description", &McpAppResource::description),
        codec::required("mimeType", &McpAppResource::mime_type), codec::optional("text", &McpAppResource::text),
        codec::optional("blob", &McpAppResource::blob), codec::optional("_meta", &McpAppResource::meta))
        .objects_only()
        .in_table_order();

constexpr auto kWindowFields = codec::record<WindowProps>("WindowProps", codec::required("width", &WindowProps::width),
                                                          codec::required("height", &WindowProps::height),
                                                          codec::required("resizable", &WindowProps::resizable))
                                   .objects_only()
                                   .in_table_order();

}  // namespace

Json to_json(const CspMetadata& csp) { return codec::write(kCspFields, csp); }
Json to_json(const PermissionsMetadata& p) { return codec::write(kPermissionsFields, p); }
Json to_json(const UiMetadata& ui) { return codec::write(kUiFields, ui); }
Json to_json(const ResourceMetadata& meta) { return codec::write(kResourceMetadataFields, meta); }
Json to_json(const McpAppResource& r) { return codec::write(kResourceFields, r); }
Json to_json(const WindowProps& w) { return codec::write(kWindowFields, w); }

// The window's keys stand beside the resource's and are read leniently, so
// the app is read and written by hand around the resource's table.
Json to_json(const NuvexApp& app) {
  Json out = codec::write(kResourceFields, app.resource);
  if (!app.mcp_servers.empty()) out["mcpServers"] = app.mcp_servers;
  if (app.window) {
    out["width"] = app.window->width;
    out["height"] = app.window->height;
    out["resizable"] = app.window->resizable;
  }
  if (app.prd) out["prd"] = *app.prd;
  if (app.deletable) out["deletable"] = true;
  return out;
}

Result<CspMetadata> from_json(Json& v, Tag<CspMetadata>) { return codec::read(kCspFields, v); }
Result<PermissionsMetadata> from_json(Json& v, Tag<PermissionsMetadata>) { return codec::read(kPermissionsFields, v); }
Result<UiMetadata> from_json(Json& v, Tag<UiMetadata>) { return codec::read(kUiFields, v); }
Result<ResourceMetadata> from_json(Json& v, Tag<ResourceMetadata>) { return codec::read(kResourceMetadataFields, v); }
Result<McpAppResource> from_json(Json& v, Tag<McpAppResource>) { return codec::read(kResourceFields, v); }
Result<WindowProps> from_json(Json& v, Tag<WindowProps>) { return codec::read(kWindowFields, v); }

Result<NuvexApp> from_json(Json& v, Tag<NuvexApp>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct NuvexApp"));
  NuvexApp app;
  app.resource = NUVEX_TRY(codec::read(kResourceFields, v));
  if (Json* servers = base::find_member(v, "mcpServers"))
    app.mcp_servers = NUVEX_TRY(base::read_json_value<std::vector<std::string>>(*servers));
  app.window = read_window(v);
  app.prd = NUVEX_TRY(base::take_optional_string(base::find_member(v, "prd")));
  app.deletable = NUVEX_TRY(base::read_flag(base::find_member(v, "deletable")));
  return app;
}

}  // namespace nuvex::nuvex_apps
