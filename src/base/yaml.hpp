#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace nuvex::base {

// Reads one YAML document into a JSON tree, keeping the order of mapping keys.
//
// Plain (unquoted) scalars resolve as in the YAML 1.2 core schema: `~`, `null`,
// `Null`, `NULL` and nothing at all are null; `true`/`True`/`TRUE` and the
// three spellings of false are booleans; decimal integers (optionally signed),
// `0x` hexadecimal and `0o` octal are integers; decimal floats and
// `.inf`/`-.inf`/`.nan` are floats; anything else is a string. A decimal
// integer written with leading zeros (`0755`) stays a string rather than
// silently dropping the zeros or meaning octal. Integers that fit int64 become
// signed, larger ones that fit uint64 unsigned, and larger still a float.
// Quoted and block scalars, and scalars tagged `!!str`, are always strings;
// other tags are looked through.
//
// Mapping keys must be scalars and are taken as written (`1: x` has key "1"; a
// null key becomes "null"). A key given twice fails with "duplicate field
// `KEY`". An empty text (or comments only) reads as null; a second document
// in the text is an error, so that stray `---` lines are not silently ignored.
// A text that is not UTF-8 is refused ("stream did not contain valid UTF-8").
Result<nlohmann::ordered_json> yaml_to_json(std::string_view yaml_text);

// Writes `value` as a block-style YAML document ending with a newline, keys in
// their order. Strings are left plain only when they read back as the same
// string (here and with YAML 1.1 readers, so `yes`, `on` and `0755` are quoted
// too); multi-line text becomes a literal block where it can. Floats are
// written in their shortest round-trip form and always read back as floats;
// infinities and NaN are written `.inf`, `-.inf` and `.nan`. Bytes that are not
// UTF-8 are written as U+FFFD.
std::string json_to_yaml(const nlohmann::ordered_json& value);

struct YamlWriteOptions {
  // Also write multi-line texts that start with white space or blank lines as
  // literal blocks (with an explicit indentation indicator), so every text a
  // literal block can hold exactly is written one text line per YAML line;
  // texts with carriage returns or control characters stay double-quoted.
  bool literal_blocks_for_indented_text = false;
  // The document is front matter: it goes between two "---" markers, which
  // are found anywhere in the text, and is read back with the white space at
  // its ends trimmed. So no "---" is written (a text holding one is
  // double-quoted with a hyphen escaped), and a text that ends the document
  // and ends in white space is double-quoted.
  bool front_matter = false;
};

std::string json_to_yaml(const nlohmann::ordered_json& value, const YamlWriteOptions& options);

}  // namespace nuvex::base
