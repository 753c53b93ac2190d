#pragma once

// The models a provider declaration lists as known: the catalog's chat
// models of that provider (text in, tool calls), newest first, each under
// the name the provider's API expects. Names that cannot be derived from the
// catalog id come from the mapping report built into the program.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvex::canonical {

// Empty when the catalog is unavailable or knows nothing for the provider.
std::vector<std::string> recommended_models_from_registry(std::string_view provider);

// The provider's own name for the catalog model `canonical_id`, whose part
// after the first "/" is `model_part`.
std::string provider_wire_name(std::string_view provider, std::string_view canonical_id, std::string_view model_part);

namespace mapping_report {

// One provider model name and the catalog id the report maps it to (none
// when the report's value is not a text).
struct Mapping {
  std::string provider_model;
  std::optional<std::string> canonical_model;
};

struct UnmappedModel {
  std::string provider;
  std::string model;
};

// The parts of the report that change behaviour.
struct Report {
  // Keyed by the provider name as this program spells it (not the catalog key).
  std::vector<std::pair<std::string, std::vector<Mapping>>> all_mappings;
  std::vector<UnmappedModel> unmapped_models;

  const std::vector<Mapping>* mappings_of(std::string_view provider) const;
};

// The built-in report, built from the tables compiled into the program on
// first use.
const Report& report();

}  // namespace mapping_report

}  // namespace nuvex::canonical
