// The extension records that recipes, settings files and clients hand in:
// the configuration and the recipe extension of the ACP methods. Whatever
// reads must write as a record that reads back the same, and a recipe
// extension must always become a configuration that does too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/record.hpp"
#include "fuzz_check.hpp"
#include "protocol_types/recipe_extension_dto.hpp"
#include "store/config/extension_config.hpp"

namespace {

template <class T>
void check_round_trip(const T& record) {
  using namespace nuvex;
  const std::string written = base::write_compact(record);
  auto again = base::read_json_text<T>(written);
  NUVEX_FUZZ_CHECK(again.has_value(), written + "\n" + again.error().full_message());
  NUVEX_FUZZ_CHECK(*again == record, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = base::read_json_text<config::ExtensionConfig>(text)) check_round_trip(*config);
  if (auto dto = base::read_json_text<protocol_types::RecipeExtensionDto>(text)) {
    check_round_trip(*dto);
    check_round_trip(config::ExtensionConfig::from(*dto));
  }
  return 0;
}
