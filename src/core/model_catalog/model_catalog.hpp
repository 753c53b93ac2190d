#pragma once

// Start-up of the canonical model catalog: the copy cached by an earlier run
// replaces the built-in catalog at once, and a background task downloads a
// fresh copy and activates it. Start-up never waits for the network, and no
// failure here stops the program: the catalog stays what it was.

#include <filesystem>
#include <optional>
#include <string>

namespace nuvex::model_catalog {

// The URL of the model-metadata service's document: the setting
// NUVEX_MODEL_CATALOG_URL, else the service's own; none when the setting is
// empty, which switches the download off.
std::optional<std::string> catalog_url();

// "model_catalog" in the data directory.
std::filesystem::path cache_folder();

// Activates the cached copy on the calling thread, then starts the download
// as a background task (cancelled when the program finishes its background
// work) and returns. Called once, before commands run.
void initialize();

}  // namespace nuvex::model_catalog
