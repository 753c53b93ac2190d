#pragma once

// The one-time question whether anonymous usage data may be shared. The
// answer is stored as the NUVEX_TELEMETRY_ENABLED setting; a cancelled
// question stores nothing, so it is asked again next time.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::cli::configure {

// Asks a yes/no question with a default answer.
using ConfirmPrompt = std::function<base::Result<bool>(std::string_view question, bool default_yes)>;

// The explanation shown before the question: what is and is not collected.
std::string telemetry_consent_text();

// Shows the explanation, asks (yes by default), stores and acknowledges the
// answer. A failed or cancelled question, or a failed store, is the error.
base::Result<bool> configure_telemetry_consent_dialog(const ConfirmPrompt& confirm);
// The same with the terminal's confirm widget.
base::Result<bool> configure_telemetry_consent_dialog();

// Runs the dialog when no choice is on record (and the environment does not
// switch usage data off) and standard input is a terminal; its error ends
// the caller's run.
base::Result<void> ask_telemetry_consent_if_unset();

}  // namespace nuvex::cli::configure
