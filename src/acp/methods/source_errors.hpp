#pragma once

// A failed source operation as the client reads it: a request that cannot
// be carried out as asked is "Invalid params", a failure reading or writing
// the files "Internal error", the text the operation gave in `data` either
// way.

#include "core/sources/source_error.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp {

jsonrpc::ErrorObject to_error_object(const sources::SourceError& error);

}  // namespace nuvex::acp
