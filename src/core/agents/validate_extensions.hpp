#pragma once

// The check behind `validate-extensions`: a distribution's
// bundled-extensions.json is one JSON array of extension definitions, each of
// which must carry its metadata ("id", "name", "type", optionally "enabled")
// and read as an extension configuration.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace nuvex::agents {

// "✓ All N extensions validated successfully." when every element passes.
// Otherwise the error's message is the whole report: a header counting the
// problems and the elements, then one indented line per defective element,
// at most one problem each, in element order. A file that cannot be read or
// is not a JSON array fails with that one error instead.
base::Result<std::string> validate_bundled_extensions(const std::filesystem::path& path);

}  // namespace nuvex::agents
