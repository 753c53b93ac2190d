#pragma once

// The built-in catalog (data/catalog.json) and mapping report
// (data/mapping_report.json) as the build compiles them into tables
// (cmake/canonical_tables.py): every value already read as the JSON readers
// read it, so the first lookup builds its catalog without parsing any text.
// Texts are slices of one character pool, which keeps the tables free of
// pointers the loader would have to relocate at every start.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "provider_types/canonical/model.hpp"

namespace nuvex::canonical::builtin {

struct Text {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};
// A member that was null or missing.
inline constexpr Text kAbsent{std::numeric_limits<std::uint32_t>::max(), 0};

enum class Flag : std::uint8_t { Absent, False, True };

// One catalog record, members as in `CanonicalModel`.
struct Model {
  Text id, name, family, knowledge, release_date, last_updated;
  // One letter per modality, in the record's order: "t" text, "i" image,
  // "a" audio, "v" video, "p" pdf.
  Text input, output;
  Flag attachment, reasoning, temperature, open_weights;
  bool tool_call;
  ThinkingMode thinking_mode;
  bool has_thinking_mode;
  double prices[4];  // input, output, cache_read, cache_write
  std::uint8_t priced;  // bit i: prices[i] is given
  std::uint64_t context;
  std::uint64_t output_limit;
  bool has_output_limit;
};

// A provider of the report's "all_mappings", its mappings the `count` from
// `first` on in `report_mappings()`.
struct ProviderMappings {
  Text provider;
  std::uint32_t first;
  std::uint32_t count;
};
struct Mapping {
  Text provider_model;
  Text canonical_model;  // kAbsent when not a text
};
struct Unmapped {
  Text provider, model;
};

// Generated.
std::string_view text(Text t);
std::span<const Model> models();
std::span<const ProviderMappings> report_providers();
std::span<const Mapping> report_mappings();
std::span<const Unmapped> report_unmapped();

// The text, or none for kAbsent.
std::optional<std::string> optional_text(Text t);
CanonicalModel to_model(const Model& m);

}  // namespace nuvex::canonical::builtin
