// The visualiser's chart records, read from a tool's `data` argument: as the
// JSON value itself and as a string of JSON text. Whatever reads must write
// back to a value that reads as the same record, and treemap validation
// (recursive) must come back on any tree the reader took.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "mcp_servers/autovisualiser/records.hpp"

namespace {

using namespace nuvex;
using namespace nuvex::mcp_servers::autovisualiser;

template <class T>
void round_trip(const base::Json& argument) {
  base::Json value = argument;
  auto read = lenient_data<T>(value);
  if (!read) return;
  if constexpr (std::is_same_v<T, TreemapNode>) (void)read->validate();
  base::Json written = base::to_json_value(*read);
  const std::string text = base::to_compact(written);
  auto again = lenient_data<T>(written);
  NUVEX_FUZZ_CHECK(again.has_value(), text);
  NUVEX_FUZZ_CHECK(*again == *read, text);
}

void all_records(const base::Json& argument) {
  round_trip<SankeyData>(argument);
  round_trip<RadarData>(argument);
  round_trip<std::vector<SingleDonutChart>>(argument);
  round_trip<TreemapNode>(argument);
  round_trip<ChordData>(argument);
  round_trip<MapData>(argument);
  round_trip<ChartData>(argument);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  all_records(base::Json(std::string(text)));
  if (auto parsed = base::parse_json(text)) all_records(*parsed);
  return 0;
}
