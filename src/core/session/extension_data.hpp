#pragma once

// Small pieces of extension state a session keeps besides its conversation,
// stored together as one JSON object in the session row.

#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace nuvex::session {

using base::Json;

// A map from "<name>.<version>" to any JSON value. Members this program does
// not know (another version's state, say) are kept untouched through reads
// and writes.
class ExtensionData {
 public:
  ExtensionData() = default;

  // The value stored under name + "." + version, if any.
  std::optional<Json> get_extension_state(std::string_view name, std::string_view version) const;
  // Stores the value under name + "." + version, replacing an earlier one.
  void set_extension_state(std::string_view name, std::string_view version, Json value);

  const Json::object_t& values() const { return values_; }
  bool empty() const { return values_.empty(); }

  bool operator==(const ExtensionData&) const = default;

 private:
  friend base::Result<ExtensionData> from_json(Json& v, base::Tag<ExtensionData>);
  Json::object_t values_;
};

Json to_json(const ExtensionData& data);
// Any JSON object; every member is kept.
base::Result<ExtensionData> from_json(Json& v, base::Tag<ExtensionData>);

}  // namespace nuvex::session
