#include "jinja/error.hpp"

#include <fmt/format.h>

namespace nuvex::jinja {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax: return "syntax error";
    case ErrorKind::Undefined: return "undefined error";
    case ErrorKind::InvalidOperation: return "invalid operation";
    case ErrorKind::TemplateNotFound: return "template not found";
    case ErrorKind::UnknownFilter: return "unknown filter";
    case ErrorKind::UnknownTest: return "unknown test";
    case ErrorKind::UnknownFunction: return "unknown function";
    case ErrorKind::Cancelled: return "cancelled";
  }
  return "error";
}

std::string TemplateError::display() const {
  std::string out = fmt::format("{}: {}", kind_text(kind), message);
  if (!name.empty() && line > 0) out += fmt::format(" (in template \"{}\", line {})", name, line);
  else if (!name.empty()) out += fmt::format(" (in template \"{}\")", name);
  return out;
}

base::Error TemplateError::to_error() const { return base::Error::of(*this, display()); }

}  // namespace nuvex::jinja
