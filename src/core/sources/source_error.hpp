#pragma once

// Why an operation on a source (a skill, an agent file, a project) did not
// happen. The text is written for the person who asked, and is all a front
// end needs to show.

#include <expected>
#include <string>
#include <utility>

#include "base/expected.hpp"

namespace nuvex::sources {

enum class SourceErrorKind {
  // The request cannot be carried out as asked: a bad name or document, a
  // source that is not there or not one's to change, a type that does not
  // take the operation. Asking again the same way gets the same answer.
  Invalid,
  // The request was fine, but reading or writing the files failed.
  Failed,
};

struct SourceError {
  SourceErrorKind kind = SourceErrorKind::Failed;
  std::string message;

  bool operator==(const SourceError&) const = default;
};

template <typename T>
using SourceResult = base::Expected<T, SourceError>;

inline std::unexpected<SourceError> invalid(std::string message) {
  return std::unexpected(SourceError{SourceErrorKind::Invalid, std::move(message)});
}

inline std::unexpected<SourceError> failed(std::string message) {
  return std::unexpected(SourceError{SourceErrorKind::Failed, std::move(message)});
}

}  // namespace nuvex::sources
