#pragma once

// The data compiled into the program: the built-in catalog (a JSON array of
// models, compressed with Zstandard at build time from data/catalog.json)
// and the mapping report (data/mapping_report.json, as written).

#include <string_view>

namespace nuvex::canonical {

std::string_view bundled_catalog_zstd();
std::string_view bundled_mapping_report();

}  // namespace nuvex::canonical
