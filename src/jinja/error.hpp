#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace nuvex::jinja {

enum class ErrorKind {
  Syntax,            // the template text cannot be parsed
  Undefined,         // an undefined value was used where a value is needed
  InvalidOperation,  // a value of the wrong type, a bad argument, a failed custom callable
  TemplateNotFound,  // the loader has no template of that name (or refuses it)
  UnknownFilter,
  UnknownTest,
  UnknownFunction,
  Cancelled,  // the caller's cancellation token stopped the render
};

// "syntax error", "undefined error", ...: the prefix of the display text.
std::string_view kind_text(ErrorKind kind);

// An error of parsing or rendering. `name` and `line` locate it when known
// (line counts from 1; 0 when there is no position).
struct TemplateError {
  ErrorKind kind;
  std::string message;
  std::string name;
  std::size_t line = 0;

  // `syntax error: unexpected end of template, expected 'endif' (in template "system.md", line 12)`
  std::string display() const;
  // A base::Error whose message is the display text and whose payload is this error.
  base::Error to_error() const;
};

template <class T>
using Result = base::Expected<T, TemplateError>;

inline std::unexpected<TemplateError> fail(ErrorKind kind, std::string message, std::string name = {},
                                           std::size_t line = 0) {
  return std::unexpected(TemplateError{kind, std::move(message), std::move(name), line});
}

}  // namespace nuvex::jinja
