#pragma once

// The agent client protocol's own JSON Schema, as shipped with the pinned SDK
// package (NUVEX_NPM_DIR), checked with our json_schema: an instance against
// one of its definitions, or a whole message against the schema's form of
// what an agent writes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "json_schema/schema.hpp"

namespace nuvex::fakes {

inline const std::filesystem::path kAcpSchemaFile =
    std::filesystem::path(NUVEX_NPM_DIR) / "node_modules/@agentclientprotocol/sdk/schema/schema.json";

class AcpSchema {
 public:
  static base::Result<AcpSchema> load(const std::filesystem::path& file = kAcpSchemaFile) {
    auto text = base::read_file(file);
    if (!text) return std::unexpected(base::Error(file.string() + ": " + text.error().message()));
    auto doc = base::parse_json(*text);
    if (!doc) return std::unexpected(base::Error(file.string() + ": " + doc.error().message()));
    return AcpSchema(std::move(*doc));
  }

  // The messages of `instance` against the definition `name`, one a line;
  // empty when it is valid.
  std::string problems(std::string_view name, const base::Json& instance) const {
    auto it = compiled_.find(name);
    if (it == compiled_.end()) {
      base::Json root = base::Json::object();
      root["$ref"] = "#/$defs/" + std::string(name);
      it = compiled_.emplace(std::string(name), compile(std::move(root))).first;
    }
    return messages(it->second, instance);
  }

  // A message an agent writes (request, response or notification), against
  // the top-level form the schema gives the agent's side.
  std::string agent_message_problems(const base::Json& message) const {
    if (!agent_message_) {
      base::Json form;
      for (const auto& entry : document_["anyOf"])
        if (entry.value("title", "") == "Agent") form = entry;
      if (form.is_null()) return "the schema has no top-level form titled \"Agent\"";
      agent_message_ = compile(std::move(form));
    }
    return messages(*agent_message_, message);
  }

 private:
  explicit AcpSchema(base::Json document) : document_(std::move(document)) {}

  base::Result<json_schema::Schema> compile(base::Json root) const {
    root["$defs"] = document_["$defs"];
    return json_schema::compile(root);
  }
  static std::string messages(const base::Result<json_schema::Schema>& schema, const base::Json& instance) {
    if (!schema) return "schema does not compile: " + schema.error().message();
    std::string out;
    for (const auto& e : json_schema::validate(*schema, instance))
      out += e.instance_path + " " + e.keyword_path + ": " + e.message + "\n";
    return out;
  }

  base::Json document_;
  mutable std::map<std::string, base::Result<json_schema::Schema>, std::less<>> compiled_;
  mutable std::optional<base::Result<json_schema::Schema>> agent_message_;
};

}  // namespace nuvex::fakes
