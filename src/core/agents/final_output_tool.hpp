#pragma once

// The tool through which a recipe run with a structured response hands over
// its result: the model calls "recipe__final_output" with an object that must
// match the recipe's JSON schema, and gets the validator's complaints back
// until it does.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "json_schema/schema.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/tool_envelope.hpp"

namespace nuvex::agents {

inline constexpr std::string_view FINAL_OUTPUT_TOOL_NAME = "recipe__final_output";
inline constexpr std::string_view FINAL_OUTPUT_SECTION_KEY = "final_output";
// The whole text of an accepted call, and how a stored conversation shows one.
inline constexpr std::string_view FINAL_OUTPUT_CONTINUATION_MESSAGE = "Final output successfully collected.";
// Given to a model that tries to end a turn without handing over the output.
inline constexpr std::string_view FINAL_OUTPUT_REMINDER =
    "You MUST call the `final_output` tool NOW with the final output for the user.";

class FinalOutputTool {
 public:
  // `json_schema` is the recipe response's schema: it must be a non-empty
  // object that compiles. The error's message says which rule it broke.
  static base::Result<FinalOutputTool> try_new(std::optional<base::Json> json_schema);

  const base::Json& json_schema() const { return json_schema_; }
  const std::optional<std::string>& final_output() const { return final_output_; }
  // Hands the collected output over and forgets it.
  std::optional<std::string> take_final_output() { return std::exchange(final_output_, std::nullopt); }
  void clear_final_output() { final_output_.reset(); }

  mcp::Tool tool() const;
  // The extra system-prompt section installed under "final_output".
  std::string system_prompt() const;

  // A valid call replaces the stored output; an invalid one leaves it and
  // answers -32602 with the validator's errors.
  conversation::ToolResult execute_tool_call(const mcp::CallToolRequestParams& call);

  static std::string parsed_final_output_string(const base::Json& value);

  // The output of the latest successfully answered call in `messages`, unless
  // a tool request beside it is still unanswered.
  static std::optional<std::string> successful_output(std::span<const conversation::Message> messages);
  // The final-output calls in `messages` whose answer was refused: an error
  // response (a schema violation, a hook's denial).
  static std::size_t refused_calls(std::span<const conversation::Message> messages);
  // Whether a request next to the final-output request `request_id` that is
  // not itself a final-output call still waits for its response.
  static bool has_unanswered_siblings(std::span<const conversation::Message> messages, std::string_view request_id);

 private:
  FinalOutputTool(base::Json json_schema, json_schema::Schema compiled)
      : json_schema_(std::move(json_schema)), compiled_(std::move(compiled)) {}

  base::Json json_schema_;
  json_schema::Schema compiled_;
  std::optional<std::string> final_output_;
};

namespace final_output_tool {

// Why a recipe with a structured response cannot run on `provider_name`.
std::string structured_output_unsupported_message(std::string_view provider_name);

}  // namespace final_output_tool

}  // namespace nuvex::agents
