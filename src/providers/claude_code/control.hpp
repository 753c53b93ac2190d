#pragma once

// The control requests the provider sends the claude program (initialize,
// set_model) and the wait for the answer carrying the same request id.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/json.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers::claude_code {

// {"subtype":"initialize"} without a model, {"subtype":"set_model","model":M}
// with one.
struct ControlRequestBody {
  std::optional<std::string> model;

  static ControlRequestBody initialize() { return {}; }
  static ControlRequestBody set_model(std::string name) { return {std::move(name)}; }
  // "initialize" or "set_model", as the error texts name the request.
  std::string_view label() const { return model ? "set_model" : "initialize"; }
};

// How the program is named in its errors.
inline constexpr std::string_view kLabel = "Claude CLI";

// {"type":"control_request","request_id":I,"request":{...}}, compact.
std::string encode_control_request(std::string_view request_id, const ControlRequestBody& body);

// Writes the request and reads lines until the answer with its id comes; the
// lines passed over on the way are lost. The answer's "response" value (none
// when it has none), or `RequestFailed` with "Failed to write <label>
// request: ...", "Failed to read <label> response: ...", "CLI process
// terminated while waiting for <label> response", "<label> failed: <error>"
// or, when `timeout` runs out first, "Claude CLI <label> timed out after
// <seconds>s"; a program that goes quiet is ended (`cli::silent_program_text`).
provider_types::ProviderResult<std::optional<base::Json>> exchange_control(
    cli::CliChild& child, std::string_view request_id, const ControlRequestBody& body,
    const base::CancellationToken& token, std::optional<std::chrono::seconds> timeout = std::nullopt);

// The string "value" of each element of the answer's "models" array, in
// order; empty for anything else.
std::vector<std::string> extract_model_aliases(const std::optional<base::Json>& answer);

}  // namespace nuvex::providers::claude_code
