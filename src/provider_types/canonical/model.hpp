#pragma once

// One model as the canonical catalog describes it, independent of the
// provider that serves it, and its JSON form (keys are the field names).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace nuvex::canonical {

using base::Json;
using base::Result;
using base::Tag;

// Wire "text", "image", "audio", "video", "pdf".
enum class Modality { Text, Image, Audio, Video, Pdf };

// How a model's extended thinking is switched on: by a token budget, by an
// effort level, or always on with an effort level. Wire "enabled",
// "adaptive", "always_on_adaptive".
enum class ThinkingMode { Enabled, Adaptive, AlwaysOnAdaptive };

struct Modalities {
  std::vector<Modality> input{};
  std::vector<Modality> output{};
  bool operator==(const Modalities&) const = default;
};

// Prices per 1,000,000 tokens.
struct Pricing {
  std::optional<double> input{};
  std::optional<double> output{};
  std::optional<double> cache_read{};
  std::optional<double> cache_write{};
  bool operator==(const Pricing&) const = default;
};

struct Limit {
  std::uint64_t context = 0;
  std::optional<std::uint64_t> output{};
  bool operator==(const Limit&) const = default;
};

struct CanonicalModel {
  // "provider/model": the provider part ends at the first "/", the model
  // part may hold more of them.
  std::string id{};
  std::string name{};                   // display name
  std::optional<std::string> family{};  // e.g. "claude-sonnet"
  std::optional<bool> attachment{};
  std::optional<bool> reasoning{};
  std::optional<ThinkingMode> thinking_mode{};
  bool tool_call = false;
  // Whether the model accepts a sampling temperature; a record that does not
  // say counts as not accepting one.
  std::optional<bool> temperature{};
  std::optional<std::string> knowledge{};     // year and month
  std::optional<std::string> release_date{};  // year-month-day; compares as text
  std::optional<std::string> last_updated{};  // year-month-day
  Modalities modalities{};
  std::optional<bool> open_weights{};
  Pricing cost{};
  Limit limit{};

  bool has_input(Modality m) const;
  bool operator==(const CanonicalModel&) const = default;
};

std::string_view to_string(Modality);
std::string_view to_string(ThinkingMode);
std::optional<Modality> parse_modality(std::string_view text);
std::optional<ThinkingMode> parse_thinking_mode(std::string_view text);

// Absent optional members are left out of the written form.
Json to_json(Modality);
Json to_json(ThinkingMode);
Json to_json(const Modalities&);
Json to_json(const Pricing&);
Json to_json(const Limit&);
Json to_json(const CanonicalModel&);

// Readers ignore unknown keys and read null as absent. A modality list skips
// words that name no modality but refuses an element that is not a string;
// a thinking mode must be one of the three words; a present "limit" needs
// "context"; prices accept integers.
Result<Modality> from_json(Json&, Tag<Modality>);
Result<ThinkingMode> from_json(Json&, Tag<ThinkingMode>);
Result<Modalities> from_json(Json&, Tag<Modalities>);
Result<Pricing> from_json(Json&, Tag<Pricing>);
Result<Limit> from_json(Json&, Tag<Limit>);
Result<CanonicalModel> from_json(Json&, Tag<CanonicalModel>);

}  // namespace nuvex::canonical
