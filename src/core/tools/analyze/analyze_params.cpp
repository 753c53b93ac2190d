#include "core/tools/analyze/analyze_params.hpp"

#include "json_schema/builder.hpp"

namespace nuvex::tools::analyze {

using base::Json;

base::Result<AnalyzeParams> read_analyze_params(Json arguments) {
  if (!arguments.is_object()) return std::unexpected(base::invalid_type(arguments, "struct AnalyzeParams"));
  AnalyzeParams params;
  params.path = NUVEX_TRY(base::take_required_string(base::find_member(arguments, "path"), "path"));
  params.focus = NUVEX_TRY(base::take_optional_string(base::find_member(arguments, "focus")));
  if (auto* depth = base::find_member(arguments, "max_depth")) params.max_depth = NUVEX_TRY(base::read_u32(*depth));
  if (auto* depth = base::find_member(arguments, "follow_depth"))
    params.follow_depth = NUVEX_TRY(base::read_u32(*depth));
  params.force = NUVEX_TRY(base::read_flag(base::find_member(arguments, "force")));
  return params;
}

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
