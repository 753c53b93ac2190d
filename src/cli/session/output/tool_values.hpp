#pragma once

// Small rules of the tool-call display: how scalar array items of tool
// parameters are written, and how task dependencies are numbered.

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace nuvex::cli::output {

// One scalar item of a parameter array: "null", "true"/"false", the number's
// JSON text, or the string itself without quotes. Arrays and objects never
// reach this rule; they give their compact JSON.
std::string format_scalar_list_item(const base::Json& item);

// The one-based task numbers a task depends on: every non-negative integer
// of the optional JSON array, plus one; other items are skipped.
std::vector<std::size_t> task_dependency_labels(const base::Json* depends_on);

}  // namespace nuvex::cli::output
