#pragma once

// The extension layer's error type lives with the extension settings, so
// that the providers which hand MCP servers to a local agent program can
// resolve those servers too.

#include "store/config/extension_error.hpp"

namespace nuvex::agents::extension {

using config::ExtensionError;
using config::ExtensionResult;
using config::ProcessExit;

}  // namespace nuvex::agents::extension
