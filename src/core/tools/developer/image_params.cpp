#include "core/tools/developer/image_params.hpp"

#include "base/record_codec.hpp"
#include "json_schema/builder.hpp"

namespace nuvex::tools::developer {

using base::Json;
using base::Result;

namespace {

namespace codec = base::codec;

constexpr auto kCropFields =
    codec::record<CropParams>("CropParams", codec::required("x", &CropParams::x), codec::required("y", &CropParams::y),
                              codec::required("width", &CropParams::width),
                              codec::required("height", &CropParams::height))
        .objects_only()
        .in_table_order();

constexpr auto kImageReadFields =
    codec::record<ImageReadParams>("ImageReadParams", codec::required("source", &ImageReadParams::source),
                                   codec::optional("crop", &ImageReadParams::crop))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const CropParams& crop) { return codec::write(kCropFields, crop); }

Result<CropParams> from_json(Json& value, base::Tag<CropParams>) { return codec::read(kCropFields, value); }

Result<ImageReadParams> from_json(Json& value, base::Tag<ImageReadParams>) {
  return codec::read(kImageReadFields, value);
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
