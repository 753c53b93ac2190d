#include "core/tools/analyze/analyze_params.hpp"

#include "base/record_codec.hpp"
#include "json_schema/builder.hpp"

namespace nuvex::tools::analyze {

using base::Json;

namespace {

namespace codec = base::codec;

constexpr auto kAnalyzeParamsFields =
    codec::record<AnalyzeParams>("AnalyzeParams", codec::required("path", &AnalyzeParams::path),
                                 codec::optional("focus", &AnalyzeParams::focus),
                                 codec::defaulted("max_depth", &AnalyzeParams::max_depth),
                                 codec::defaulted("follow_depth", &AnalyzeParams::follow_depth),
                                 codec::defaulted("force", &AnalyzeParams::force))
        .objects_only()
        .in_table_order();

}  // namespace

base::Result<AnalyzeParams> read_analyze_params(Json arguments) { return codec::read(kAnalyzeParamsFields, arguments); }

Json analyze_params_schema() {
  namespace js = json_schema;
  auto count = [](std::uint32_t fallback, std::string text) {
    return js::integer().format("uint32").default_value(fallback).minimum(0).describe(std::move(text));
  };
  return js::RecordSchema("AnalyzeParams")
      .field("path", js::string().describe("File or directory path to analyze"))
      .optional_field("focus", js::string().nullable().default_value(nullptr).describe(
                                   "Symbol name to focus on (triggers call graph mode)"))
      .optional_field("max_depth", count(3,
                                         "Directory recursion depth limit (default 3, 0=unlimited). Also "
                                         "limits focus scan depth."))
      .optional_field("follow_depth", count(2, "Call graph traversal depth (default 2, 0=definitions only)"))
      .optional_field("force", js::boolean().default_value(false).describe("Allow large outputs without size warning"))
      .json();
}

}  // namespace nuvex::tools::analyze
