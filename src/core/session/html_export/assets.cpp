#include "core/session/html_export/assets.hpp"

#include <algorithm>

namespace nuvex::session::html_export {

std::string_view asset(std::string_view name) {
  const auto files = asset_files();
  const auto it = std::ranges::lower_bound(files, name, {}, &AssetFile::name);
  return it != files.end() && it->name == name ? it->text : std::string_view();
}

}  // namespace nuvex::session::html_export
