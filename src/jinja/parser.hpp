#pragma once

#include <string_view>

#include "jinja/ast.hpp"
#include "jinja/error.hpp"
#include "jinja/lexer.hpp"

namespace nuvex::jinja {

// Parses a template's text into its statement tree; `name` goes into errors.
Result<ast::Body> parse_template(std::string_view source, std::string_view name, const LexOptions& options);

}  // namespace nuvex::jinja
