// An app page as users, other agents and imports write it: any bytes load or
// fail, and a loaded app writes back as a page.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/nuvex_apps/nuvex_app.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  auto app = nuvex_apps::NuvexApp::from_html(page);
  if (!app) return 0;
  NUVEX_FUZZ_CHECK(app->resource.uri == std::string(nuvex_apps::kAppUriPrefix) + app->resource.name, page);
  auto written = app->to_html();
  NUVEX_FUZZ_CHECK(written.has_value(), page);
  (void)nuvex_apps::NuvexApp::from_html(*written);
  return 0;
}
