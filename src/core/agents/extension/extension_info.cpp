#include "core/agents/extension/extension_info.hpp"

namespace nuvex::agents::extension {

base::Json to_json(const ExtensionInfo& info) {
  base::Json out = base::Json::object();
  out["name"] = info.name;
  out["instructions"] = info.instructions;
  out["has_resources"] = info.has_resources;
  return out;
}

}  // namespace nuvex::agents::extension
