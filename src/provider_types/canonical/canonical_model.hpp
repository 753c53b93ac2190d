#pragma once

// One model as the canonical catalog describes it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nuvex::canonical {

enum class Modality { Text, Image, Audio, Video, Pdf };

// How a model's extended thinking is switched on: by a token budget, by an
// effort level, or always on with an effort level.
enum class ThinkingMode { Enabled, Adaptive, AlwaysOnAdaptive };

struct CanonicalModel {
  std::size_t context_limit = 0;
  std::optional<std::size_t> output_limit;
  std::optional<bool> reasoning;
  std::optional<ThinkingMode> thinking_mode;
  // Whether the model accepts a sampling temperature; a record that does not
  // say counts as not accepting one.
  std::optional<bool> temperature;
  std::vector<Modality> input_modalities;
  std::optional<std::string> release_date;  // ISO date text; compares as text
  bool tool_call = false;
  // Display name; empty when the catalog gives none.
  std::string name;
  std::optional<std::string> family;  // e.g. "claude-sonnet"

  bool has_input(Modality m) const;
  bool operator==(const CanonicalModel&) const = default;
};

}  // namespace nuvex::canonical
