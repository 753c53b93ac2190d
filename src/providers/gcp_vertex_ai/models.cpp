#include "providers/gcp_vertex_ai/models.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/utf8.hpp"
#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/formats/anthropic_stream.hpp"
#include "provider_types/formats/google_request.hpp"
#include "provider_types/formats/google_stream.hpp"

namespace nuvex::providers::gcp_vertex_ai {

namespace {

constexpr const char* kAnthropicVersion = "vertex-2023-10-16";

std::optional<std::int32_t> thinking_budget(const ProviderSettings& settings) {
  auto text = settings.param("GEMINI25_THINKING_BUDGET");
  if (!text) return std::nullopt;
  const std::string_view t = base::trim_white_space(*text);
  std::int32_t budget = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), budget);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return budget;
}

// The last key takes the place of "model", as the map the body was first
// written in would have it; every other key keeps its place.
void remove_model_key(base::Json& body) {
  auto model = body.find("model");
  if (model == body.end()) return;
  const auto last = std::prev(body.end());
  if (model == last) {
    body.erase(model);
    return;
  }
  const std::string last_key = last.key();
  base::Json reordered = base::Json::object();
  for (auto entry = body.begin(); entry != body.end(); ++entry) {
    if (entry == model) {
      reordered[last_key] = std::move(last.value());
    } else if (entry != last) {
      reordered[entry.key()] = std::move(entry.value());
    }
  }
  body = std::move(reordered);
}

}  // namespace

std::string ModelProvider::as_str() const {
  if (std::holds_alternative<Anthropic>(value)) return "anthropic";
  if (std::holds_alternative<Google>(value)) return "google";
  return std::get<MaaS>(value).publisher;
}

std::string ModelError::display() const {
  switch (kind) {
    case Kind::UnsupportedModel: return "Unsupported Vertex AI model: " + text;
    case Kind::InvalidRequest: return "Invalid request structure: " + text;
    case Kind::UnsupportedLocation: return "Unsupported GCP location: " + text;
  }
  return text;
}

std::expected<GcpVertexAIModel, ModelError> GcpVertexAIModel::try_from(std::string_view name) {
  if (name.starts_with("claude-")) return GcpVertexAIModel{Family::Claude, std::string(name), {}};
  if (name.starts_with("gemini-")) return GcpVertexAIModel{Family::Gemini, std::string(name), {}};
  if (name.ends_with("-maas")) {
    return GcpVertexAIModel{Family::MaaS, std::string(name), std::string(name.substr(0, name.find('-')))};
  }
  return std::unexpected(ModelError{ModelError::Kind::UnsupportedModel, std::string(name)});
}

ModelProvider GcpVertexAIModel::provider() const {
  switch (family) {
    case Family::Claude: return {ModelProvider::Anthropic{}};
    case Family::Gemini: return {ModelProvider::Google{}};
    case Family::MaaS: break;
  }
  return {ModelProvider::MaaS{publisher}};
}

std::string GcpVertexAIModel::known_location() const {
  if (family == Family::Claude) return "us-east5";
  if (family == Family::Gemini && name.starts_with("gemini-3")) return "global";
  return "us-central1";
}

base::Result<RequestContext> create_request(const provider_types::ModelConfig& config, std::string_view system,
                                            std::span<const conversation::Message> messages,
                                            std::span<const mcp::Tool> tools, const ProviderSettings& settings) {
  auto model = GcpVertexAIModel::try_from(config.model_name);
  if (!model) {
    return std::unexpected(base::Error::of(model.error(), model.error().display())
                               .context("Failed to parse model ID: " + config.model_name));
  }
  if (model->family == GcpVertexAIModel::Family::Claude) {
    base::Json body = formats::anthropic::create_request("anthropic", config, system, messages, tools, {});
    if (!body.is_object()) {
      return std::unexpected(
          base::Error(ModelError{ModelError::Kind::InvalidRequest, "Request is not a JSON object"}.display()));
    }
    remove_model_key(body);
    body["anthropic_version"] = kAnthropicVersion;
    return RequestContext{std::move(body), std::move(*model)};
  }
  auto body =
      formats::google::create_request_with_thinking_budget(config, system, messages, tools, thinking_budget(settings));
  if (!body) return std::unexpected(std::move(body).error());
  return RequestContext{std::move(*body), std::move(*model)};
}

provider_types::MessageStream response_to_streaming_message(base::Stream<base::Result<std::string>> lines,
                                                            const ModelProvider& publisher) {
  if (publisher.is_anthropic()) return formats::anthropic::response_to_streaming_message_from_lines(std::move(lines));
  return formats::google::response_to_streaming_message_from_lines(std::move(lines));
}

}  // namespace nuvex::providers::gcp_vertex_ai
