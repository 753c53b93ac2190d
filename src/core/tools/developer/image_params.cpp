#include "core/tools/developer/image_params.hpp"

#include "json_schema/builder.hpp"

namespace nuvex::tools::developer {

using base::Json;
using base::Result;

Json to_json(const CropParams& crop) {
  Json out = Json::object();
  out["x"] = crop.x;
  out["y"] = crop.y;
  out["width"] = crop.width;
  out["height"] = crop.height;
  return out;
}

Result<CropParams> from_json(Json& value, base::Tag<CropParams>) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct CropParams"));
  const auto number = [&](std::string_view key) -> Result<std::uint32_t> {
    return base::read_u32(NUVEX_TRY(base::take_required_value(base::find_member(value, key), key)));
  };
  CropParams crop;
  crop.x = NUVEX_TRY(number("x"));
  crop.y = NUVEX_TRY(number("y"));
  crop.width = NUVEX_TRY(number("width"));
  crop.height = NUVEX_TRY(number("height"));
  return crop;
}

Result<ImageReadParams> from_json(Json& value, base::Tag<ImageReadParams>) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct ImageReadParams"));
  ImageReadParams params;
  params.source = NUVEX_TRY(base::take_required_string(base::find_member(value, "source"), "source"));
  if (Json* crop = base::present(base::find_member(value, "crop")))
    params.crop = NUVEX_TRY(from_json(*crop, base::Tag<CropParams>{}));
  return params;
}

Json image_read_params_schema() {
  namespace js = json_schema;
  const auto coordinate = [](std::string text) {
    return js::integer().describe(std::move(text)).format("uint32").minimum(0);
  };
  Json crop = js::RecordSchema("CropParams")
                  .field("x", coordinate("Left edge of the crop rectangle in pixels."))
                  .field("y", coordinate("Top edge of the crop rectangle in pixels."))
                  .field("width", coordinate("Width of the crop rectangle in pixels."))
                  .field("height", coordinate("Height of the crop rectangle in pixels."))
                  .json();
  crop.erase("$schema");
  crop.erase("title");
  Json schema = js::RecordSchema("ImageReadParams")
                    .field("source", js::string().describe("Local file path or http(s) URL of the image to load."))
                    .optional_field("crop", js::object())
                    .json();
  Json crop_property = Json::object();
  crop_property["description"] =
      "Optional crop rectangle in pixels. Coordinates are measured from the top-left corner.\n"
      "use to zoom in and get more details.";
  crop_property["anyOf"] = Json::array({Json{{"$ref", "#/$defs/CropParams"}}, Json{{"type", "null"}}});
  crop_property["default"] = nullptr;
  schema["properties"]["crop"] = std::move(crop_property);
  schema["$defs"] = Json{{"CropParams", std::move(crop)}};
  return schema;
}

}  // namespace nuvex::tools::developer
