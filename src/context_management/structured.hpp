#pragma once

// The structured summary a compaction asks the model for, and its tolerant
// reading from whatever the model wrote: an analysis block, fenced JSON, a
// bare object, truncated JSON, strings where lists were asked for.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvex::context_management::structured {

struct FileActivity {
  std::string path;
  std::string summary;
  std::optional<std::string> key_code;
  bool operator==(const FileActivity&) const = default;
};

struct StructuredSummary {
  std::vector<std::string> goal;
  std::vector<std::string> constraints;
  std::vector<std::string> decisions;
  std::vector<std::string> references;
  std::vector<std::string> pending_actions;
  std::vector<std::string> user_intent;
  std::vector<std::string> technical_concepts;
  std::vector<FileActivity> files;
  std::vector<std::string> errors_and_fixes;
  std::vector<std::string> problem_solving;
  std::vector<std::string> user_messages;
  std::vector<std::string> pending_tasks;
  std::optional<std::string> current_work;
  std::optional<std::string> next_step;
  // Every other key of the model's object, in its order; a template
  // override may use them.
  base::Json::object_t extra_fields;

  bool operator==(const StructuredSummary&) const = default;

  // The first candidate JSON object in the output that reads as a summary
  // with something in it (after normalising); none when there is none.
  static std::optional<StructuredSummary> parse(std::string_view output);

  // Reads a JSON object leniently (see `stringify_lenient`); none for any
  // other value. Not normalised.
  static std::optional<StructuredSummary> from_json(const base::Json& value);

  // Drops blank list entries, blank files and blank optional texts.
  void normalize();

  // At least one list has an entry, or current_work or next_step is set.
  bool has_content() const;

  // The template variables: the fields in order (absent texts left out),
  // then the extra fields.
  base::Json::object_t to_context() const;
};

// Text of any JSON value: null is empty, a string itself, a scalar its JSON
// text, an array its elements joined with "; ", an object "key: value"
// entries joined with "; ".
std::string stringify_lenient(const base::Json& value);

// The balanced object at the start of `text` (after white space), braces
// inside JSON strings not counted; none when the text does not start with
// "{" or the object never closes.
std::optional<std::string_view> leading_object(std::string_view text);

}  // namespace nuvex::context_management::structured
