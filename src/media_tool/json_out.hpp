#pragma once

// The result writer: keys sorted, compact, no trailing newline, "/" written
// as "\/", integers plain and doubles in the shortest form that reads back
// (whole ones without a fraction).

#include <nlohmann/json.hpp>
#include <string>

#include "media_tool/failure.hpp"

namespace vestrel {

// nlohmann's default object keeps its keys sorted, which is the order the
// result is written in.
using Json = nlohmann::json;

// The serialised object; a failure for a value JSON cannot hold (a
// non-finite double).
Result<std::string> serialize(const Json& value);

// `seconds` as a time fragment writes it: the shortest form that reads back,
// ".0" after a whole number, and the exponent form ("5e-05") for magnitudes
// below 0.0001 or from 2^53 up.
std::string seconds_text(double seconds);

// Writes `bytes` to standard output in one write (retrying what a short write
// leaves).
Result<void> write_stdout(const std::string& bytes);

}  // namespace vestrel
