// A failed source operation as the client reads it.

#include "acp/methods/source_errors.hpp"

#include <gtest/gtest.h>

namespace nuvex::acp {
namespace {

using sources::SourceError;
using sources::SourceErrorKind;

TEST(SourceErrors, EachKindAnswersWithItsCodeAndTheTextAsData) {
  struct Case {
    SourceError error;
    jsonrpc::ErrorObject expected;
  };
  const Case cases[] = {
      {{SourceErrorKind::Invalid, "Source is read-only"},
       {jsonrpc::kInvalidParams, "Invalid params", base::Json("Source is read-only")}},
      {{SourceErrorKind::Failed, "Failed to delete source: /x: Permission denied"},
       {jsonrpc::kInternalError, "Internal error", base::Json("Failed to delete source: /x: Permission denied")}},
      // An empty text still goes out as data.
      {{SourceErrorKind::Invalid, ""}, {jsonrpc::kInvalidParams, "Invalid params", base::Json("")}},
  };
  for (const auto& c : cases) {
    const auto answered = to_error_object(c.error);
    EXPECT_EQ(jsonrpc::to_json(answered).dump(), jsonrpc::to_json(c.expected).dump()) << c.error.message;
  }
}

}  // namespace
}  // namespace nuvex::acp
