#pragma once

// Small readers for the protobuf-style JSON of trusted roots and bundles:
// each names the field it refuses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::sigstore::json_fields {

// The member `key` of an object, or null when absent (or when `object` is not an object).
const base::Json* member(const base::Json& object, std::string_view key);

base::Result<const base::Json*> object(const base::Json& parent, std::string_view key);
base::Result<std::string> string(const base::Json& parent, std::string_view key);
std::optional<std::string> optional_string(const base::Json& parent, std::string_view key);
// Protobuf bytes: base64, with the URL-safe alphabet accepted too.
base::Result<std::string> bytes(const base::Json& parent, std::string_view key);
// Protobuf 64-bit integers come as decimal strings or as numbers; absent is 0.
base::Result<std::int64_t> int64(const base::Json& parent, std::string_view key);

}  // namespace nuvex::sigstore::json_fields
