#pragma once

// Start-up of the canonical model catalog: the copy cached by an earlier run
// replaces the built-in catalog on the catalog's first use, and a background
// thread downloads a fresh copy and activates it. Neither start-up nor exit
// waits for the network, and no failure here stops the program: the catalog
// stays what it was.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace nuvex::model_catalog {

// The URL of the model-metadata service's document: the setting
// NUVEX_MODEL_CATALOG_URL, else the public service's own
// (https://models.dev/api.json); none when the setting is empty, which
// switches the download off. A plain-http setting off loopback is refused:
// "NUVEX_MODEL_CATALOG_URL must use HTTPS unless it targets loopback".
base::Result<std::optional<std::string>> catalog_url();

// "model_catalog" in the data directory.
std::filesystem::path cache_folder();

// Reads nothing: arranges for the cached copy to be activated once, by the
// first catalog lookup or by the download thread before it downloads,
// whichever comes first, starts that thread and returns. A refused URL is
// the download's failure, logged like any other. The download names the
// program and its version as its User-Agent. Called once, before commands
// run.
void initialize();

// Cancels the download and waits briefly for its thread to unwind (never for
// the download itself): called as the program exits.
void abandon_refresh();

}  // namespace nuvex::model_catalog
