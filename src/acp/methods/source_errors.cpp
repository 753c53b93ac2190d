#include "acp/methods/source_errors.hpp"

#include "acp_sdk/errors.hpp"

namespace nuvex::acp {

jsonrpc::ErrorObject to_error_object(const sources::SourceError& error) {
  switch (error.kind) {
    case sources::SourceErrorKind::Invalid: return acp_sdk::invalid_params(error.message);
    case sources::SourceErrorKind::Failed: break;
  }
  return acp_sdk::internal_error(error.message);
}

}  // namespace nuvex::acp
