#pragma once

// What one line of the claude program's stream-json output means to a turn.
// Pure: the turn does the writing and waiting, this only reads.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::providers::claude_code {

struct StreamLine {
  enum class Kind {
    // Not JSON, of no type the turn uses, or nothing to hand on.
    Skip,
    // A text delta (`text`, never empty).
    Text,
    // The program confirms its model (`model` when it names one).
    System,
    // The turn's "result" or "error": `error` when it failed.
    End,
    // A can_use_tool question: `request_id`, `tool_name`, `input` (an
    // object), `tool_use_id`.
    Question,
  };
  Kind kind = Kind::Skip;
  std::string text{};
  std::optional<std::string> model{};
  std::optional<provider_types::ProviderError> error{};
  std::string request_id{};
  std::string tool_name{};
  base::Json input{};
  std::string tool_use_id{};
};

// Reads a turn's lines, keeping the usage they report.
class StreamJsonReader {
 public:
  StreamLine read(std::string_view line);
  // The usage so far; at the end of a turn, the turn's.
  const conversation::Usage& usage() const { return usage_; }

 private:
  StreamLine stream_event(const base::Json& event);

  conversation::Usage usage_;
};

}  // namespace nuvex::providers::claude_code
