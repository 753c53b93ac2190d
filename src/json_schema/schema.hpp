#pragma once

// JSON Schema validation (draft-07 and 2020-12 keywords in common use).
//
// `compile` turns a schema document into an immutable validator tree once;
// `validate` and `is_valid` may then be called from any number of threads.
// Only same-document references ("#", "#/$defs/x", "#anchor") are resolved.

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::json_schema {

namespace detail {
struct Compiled;
}

struct CompileOptions {
  // `format` is an annotation unless this is set; then date-time, date, time,
  // email, uri, uuid and ipv4 are checked and other formats still pass.
  bool assert_formats = false;
};

// Carried by the error of a refused schema: where in the schema document it
// went wrong and why. The error's message is "<reason> at <pointer>".
struct CompileError {
  std::string pointer;
  std::string reason;
};

struct ValidationError {
  std::string instance_path;  // JSON pointer of the offending value; "" is the whole instance
  std::string keyword_path;   // the failing keyword along the evaluation path, e.g. "/properties/age/type"
  std::string message;

  bool operator==(const ValidationError&) const = default;
};

// A compiled schema; copies share the same immutable tree.
class Schema {
 private:
  explicit Schema(std::shared_ptr<const detail::Compiled> impl) : impl_(std::move(impl)) {}
  friend base::Result<Schema> compile(const base::Json& schema, const CompileOptions& options);
  friend std::vector<ValidationError> validate(const Schema& schema, const base::Json& instance);
  friend bool is_valid(const Schema& schema, const base::Json& instance);
  std::shared_ptr<const detail::Compiled> impl_;
};

base::Result<Schema> compile(const base::Json& schema, const CompileOptions& options = {});

// Every error, in the order of the schema's keywords (and, within
// `properties`, the schema's property order); empty when the instance is valid.
std::vector<ValidationError> validate(const Schema& schema, const base::Json& instance);

// Stops at the first failure and builds no messages.
bool is_valid(const Schema& schema, const base::Json& instance);

}  // namespace nuvex::json_schema
