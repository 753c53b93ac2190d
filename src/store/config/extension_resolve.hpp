#pragma once

// Turns an extension's configuration as written into the one that is used
// to start it: the values of `env_keys` (and of a remote server's client
// secret name) looked up and merged into `envs`, and references to those
// variables replaced in the fields that may hold them.

#include "store/config/extension_error.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::config {

class Config;

// Built-in and platform records come back unchanged. For the others each
// looked-up name N not already in `envs` takes the process variable named N
// in upper case when it is set, else the secret N from `store`; a name found
// in neither fails with a ConfigError and nothing is returned. The result's
// `env_keys` is empty.
ExtensionResult<ExtensionConfig> resolve_extension(const ExtensionConfig& config, const Config& store);

}  // namespace nuvex::config
