#pragma once

// The model-metadata service's document (provider key -> {"models": {key ->
// model}}) turned into a canonical catalog. Dated aliases collapse onto one
// canonical name, malformed optional members fall back to defaults, and only
// a missing display name or an empty result fails the conversion.

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "provider_types/canonical/model.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {

base::Result<CanonicalModelRegistry> from_metadata_service(std::string_view text);

// The modalities a model object lists under "modalities"/`direction`
// ("input" or "output"), in order, unknown words and non-strings skipped; a
// model that lists none under that direction is text only.
std::vector<Modality> parse_modalities(const base::Json& model, std::string_view direction);

namespace detail {

// The two readers behind `from_metadata_service`. The scan reads the text in
// place and gives up (nullopt) on any document the conversion refuses, and on
// a few rare forms it leaves to the other; the event reader also names the
// fault. Where the scan succeeds, both give the same catalog.
std::optional<CanonicalModelRegistry> scan_metadata_service(std::string_view text);
base::Result<CanonicalModelRegistry> read_metadata_service(std::string_view text);

}  // namespace detail

}  // namespace nuvex::canonical
