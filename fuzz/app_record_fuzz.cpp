// The JSON form of an app, as app caches and clients hand it over: any text
// reads or fails, and a read app writes and reads back equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/record.hpp"
#include "core/nuvex_apps/nuvex_app.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto app = base::read_json_text<nuvex_apps::NuvexApp>(text);
  if (!app) return 0;
  auto again = base::read_json_text<nuvex_apps::NuvexApp>(base::write_compact(*app));
  NUVEX_FUZZ_CHECK(again.has_value(), text);
  NUVEX_FUZZ_CHECK(*again == *app, text);
  return 0;
}
