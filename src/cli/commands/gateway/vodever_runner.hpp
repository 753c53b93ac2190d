#pragma once

// `nuvex gateway vodever-telegram`: the desktop host's Telegram bot for one
// user. The host writes one configuration line to standard input, reads the
// ready line with a fresh pairing code back, and keeps the gateway alive by
// writing "heartbeat" at least every 35 s; anything else on standard input,
// its end, silence, SIGTERM or the end of the outbox relay stops it, and the
// command then succeeds.

#include "base/error.hpp"

namespace nuvex::cli::gateway_command {

base::Result<void> handle_vodever_telegram();

}  // namespace nuvex::cli::gateway_command
