#pragma once

// What Vertex AI needs of a model name: its family, the publisher in the
// request path, the location where the family is always served, the request
// body in the publisher's format and the decoder of its streamed reply.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers::gcp_vertex_ai {

struct ModelProvider {
  struct Anthropic {};
  struct Google {};
  struct MaaS {
    std::string publisher;
  };
  std::variant<Anthropic, Google, MaaS> value;

  bool is_anthropic() const { return std::holds_alternative<Anthropic>(value); }
  std::string as_str() const;
};

struct ModelError {
  enum class Kind { UnsupportedModel, InvalidRequest, UnsupportedLocation };
  Kind kind;
  std::string text;

  std::string display() const;
};

struct GcpVertexAIModel {
  enum class Family { Claude, Gemini, MaaS };
  Family family;
  std::string name;
  // Only for MaaS: the text before the name's first "-".
  std::string publisher;

  // Case-sensitive, on the raw name: "claude-…", then "gemini-…", then "…-maas".
  static std::expected<GcpVertexAIModel, ModelError> try_from(std::string_view name);
  ModelProvider provider() const;
  std::string known_location() const;
};

struct RequestContext {
  base::Json payload;
  GcpVertexAIModel model;
};

// An Anthropic Messages body without "model" and with "anthropic_version",
// or a Gemini body with the GEMINI25_THINKING_BUDGET setting, read anew for
// every request.
base::Result<RequestContext> create_request(const provider_types::ModelConfig& config, std::string_view system,
                                            std::span<const conversation::Message> messages,
                                            std::span<const mcp::Tool> tools,
                                            const ProviderSettings& settings = ProviderSettings::global());

provider_types::MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> lines,
                                                            const ModelProvider& publisher);

}  // namespace nuvex::providers::gcp_vertex_ai
