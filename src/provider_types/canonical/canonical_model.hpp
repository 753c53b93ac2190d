#pragma once

// One model as the canonical catalog describes it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nuvex::canonical {

enum class Modality { Text, Image, Audio, Video, Pdf };

struct CanonicalModel {
  std::size_t context_limit = 0;
  std::optional<std::size_t> output_limit;
  std::optional<bool> reasoning;
  std::vector<Modality> input_modalities;
  std::optional<std::string> release_date;  // ISO date text; compares as text
  bool tool_call = false;

  bool has_input(Modality m) const;
  bool operator==(const CanonicalModel&) const = default;
};

}  // namespace nuvex::canonical
