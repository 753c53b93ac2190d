#pragma once

// The texts compiled into the exported session page: "template.html" and
// what fills its slots ("style.css", "script.js", "marked.umd.js",
// "highlight.min.js").

#include <optional>
#include <span>
#include <string_view>

namespace nuvex::session::html_export {

struct AssetFile {
  std::string_view name;
  std::string_view text;
};

// In ascending order of name.
std::span<const AssetFile> asset_files();

// The text of the file `name`; empty when there is none.
std::string_view asset(std::string_view name);

}  // namespace nuvex::session::html_export
