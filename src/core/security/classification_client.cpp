#include "core/security/classification_client.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "base/utf8.hpp"
#include "net/http_status.hpp"
#include "net/url.hpp"

namespace nuvex::security {

namespace {

using base::Json;

// Sums within this distance of 1 are taken for probabilities.
constexpr float kProbabilitySumTolerance = 0.1F;

struct ModelEndpointInfo {
  std::string name;
  std::string endpoint;
  std::optional<std::string> model_type;
  Json extra_params = Json::object();
};

base::Result<ModelEndpointInfo> read_endpoint_info(std::string name, Json& value) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "struct ModelEndpointInfo"));
  ModelEndpointInfo info;
  info.name = std::move(name);
  bool has_endpoint = false;
  for (auto& [key, member] : value.items()) {
    if (key == "endpoint") {
      info.endpoint = NUVEX_TRY(base::take_string(member));
      has_endpoint = true;
    } else if (key == "model_type") {
      if (!member.is_null()) info.model_type = NUVEX_TRY(base::take_string(member));
    } else {
      info.extra_params[key] = std::move(member);
    }
  }
  if (!has_endpoint) return std::unexpected(base::missing_field("endpoint"));
  return info;
}

// SECURITY_ML_MODEL_MAPPING read from the process environment, entries in
// the variable's order.
base::Result<std::vector<ModelEndpointInfo>> read_model_mapping() {
  const char* raw = std::getenv(kModelMappingVariable);
  if (!raw || !base::is_valid_utf8(raw))
    return std::unexpected(base::Error("environment variable not found")
                               .context("SECURITY_ML_MODEL_MAPPING environment variable not set"));
  auto parsed = [&]() -> base::Result<std::vector<ModelEndpointInfo>> {
    Json root = NUVEX_TRY(base::parse_json(raw));
    if (!root.is_object()) return std::unexpected(base::invalid_type(root, "a map"));
    std::vector<ModelEndpointInfo> entries;
    for (auto& [key, value] : root.items()) entries.push_back(NUVEX_TRY(read_endpoint_info(key, value)));
    return entries;
  }();
  return base::with_context(std::move(parsed), "Failed to parse SECURITY_ML_MODEL_MAPPING JSON");
}

// Narrowing that saturates: a score beyond the 32-bit range becomes an
// infinity (which the normalisation then refuses) instead of undefined
// behaviour.
float to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

base::Result<float> read_score(Json& v) { return to_f32(NUVEX_TRY(base::read_f64(v))); }

constexpr auto kLabelFields = base::codec::record<ClassificationLabel>(
                                  "ClassificationLabel", base::codec::required("label", &ClassificationLabel::label),
                                  base::codec::required("score", &ClassificationLabel::score).via(read_score))
                                  .objects_only()
                                  .in_table_order();

base::Result<std::vector<ClassificationLabel>> read_labels(Json& value) {
  if (!value.is_array()) return std::unexpected(base::invalid_type(value, "a sequence"));
  std::vector<ClassificationLabel> labels;
  labels.reserve(value.size());
  for (auto& item : value) labels.push_back(NUVEX_TRY(base::codec::read(kLabelFields, item)));
  return labels;
}

base::Result<std::vector<std::vector<ClassificationLabel>>> parse_response(std::string_view body) {
  Json root = NUVEX_TRY(base::parse_json(body));
  if (!root.is_array()) return std::unexpected(base::invalid_type(root, "a sequence"));
  std::vector<std::vector<ClassificationLabel>> out;
  out.reserve(root.size());
  for (auto& inner : root) out.push_back(NUVEX_TRY(read_labels(inner)));
  return out;
}

bool are_probabilities(const std::vector<ClassificationLabel>& labels) {
  float sum = 0.0F;
  for (const auto& l : labels) {
    if (!(l.score >= 0.0F && l.score <= 1.0F)) return false;
    sum += l.score;
  }
  return std::fabs(sum - 1.0F) < kProbabilitySumTolerance;
}

std::string status_text(int status) {
  const std::string_view reason = net::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace

base::Result<ClassificationClient> ClassificationClient::create(std::string endpoint,
                                                                std::optional<std::uint64_t> timeout_ms,
                                                                std::optional<std::string> auth_token,
                                                                std::optional<Json> extra_params) {
  ClassificationClient client;
  client.endpoint_ = std::move(endpoint);
  client.auth_token_ = std::move(auth_token);
  if (timeout_ms) client.timeout_ = std::chrono::milliseconds(*timeout_ms);
  client.extra_params_ = std::move(extra_params);
  return client;
}

base::Result<ClassificationClient> ClassificationClient::from_endpoint(std::string_view endpoint,
                                                                       std::optional<std::uint64_t> timeout_ms,
                                                                       std::optional<std::string_view> auth_token) {
  const std::string trimmed(base::trim_white_space(endpoint));
  if (auto url = net::Url::parse(trimmed); !url)
    return std::unexpected(
        base::Error(url.error().message()).context("Invalid endpoint URL format. Must be a valid HTTP/HTTPS URL"));

  std::optional<std::string> token;
  if (auth_token) {
    const std::string_view t = base::trim_white_space(*auth_token);
    if (!t.empty()) token.emplace(t);
  }
  base::log::debug("Creating classification client from endpoint",
                   {{"endpoint", trimmed}, {"has_token", token ? "true" : "false"}});
  return create(trimmed, timeout_ms, std::move(token), std::nullopt);
}

base::Result<ClassificationClient> ClassificationClient::from_model_name(std::string_view model_name,
                                                                         std::optional<std::uint64_t> timeout_ms) {
  auto entries = NUVEX_TRY(read_model_mapping());
  for (auto& entry : entries) {
    if (entry.name != model_name) continue;
    const std::string extra = base::to_compact(entry.extra_params);
    base::log::debug("Creating classification client from model mapping",
                     {{"model_name", entry.name}, {"endpoint", entry.endpoint}, {"extra_params", extra}});
    return create(std::move(entry.endpoint), timeout_ms, std::nullopt, std::move(entry.extra_params));
  }
  return base::fail(fmt::format("Model '{}' not found in SECURITY_ML_MODEL_MAPPING", model_name));
}

base::Result<ClassificationClient> ClassificationClient::from_model_type(std::string_view model_type,
                                                                         std::optional<std::uint64_t> timeout_ms) {
  auto entries = NUVEX_TRY(read_model_mapping());
  for (auto& entry : entries)
    if (entry.model_type == model_type)
      return create(std::move(entry.endpoint), timeout_ms, std::nullopt, std::move(entry.extra_params));
  return base::fail(fmt::format("No model with type '{}' found in SECURITY_ML_MODEL_MAPPING", model_type));
}

base::Result<float> ClassificationClient::classify(std::string_view text) const {
  Json request = Json::object();
  request["inputs"] = std::string(text);
  if (extra_params_) request["parameters"] = *extra_params_;

  net::HttpRequest http{.method = "POST",
                        .url = endpoint_,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = base::to_compact(request),
                        .timeout = timeout_};
  if (auth_token_) http.headers.emplace_back("Authorization", "Bearer " + *auth_token_);

  auto response = client_.send(http);
  if (!response) return std::unexpected(std::move(response).error().context("Failed to send classification request"));
  if (response->status < 200 || response->status > 299)
    return base::fail(fmt::format("Classification API returned error status {}: {}", status_text(response->status),
                                  base::to_valid_utf8(response->body)));
  return read_injection_score(response->body);
}

base::Result<std::vector<ClassificationLabel>> ClassificationClient::apply_softmax(
    std::vector<ClassificationLabel> labels) {
  if (labels.empty()) return labels;
  float max = labels.front().score;
  for (const auto& l : labels) max = std::max(max, l.score);
  std::vector<float> exps;
  exps.reserve(labels.size());
  float sum = 0.0F;
  for (const auto& l : labels) {
    exps.push_back(std::exp(l.score - max));
    sum += exps.back();
  }
  if (sum == 0.0F || !std::isfinite(sum)) return base::fail("Softmax normalization failed: invalid sum");
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i].score = exps[i] / sum;
  return labels;
}

base::Result<float> read_injection_score(std::string_view body) {
  auto parsed = base::with_context(parse_response(body), "Failed to parse classification response");
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (parsed->empty()) return base::fail("Classification API returned empty response");

  std::vector<ClassificationLabel> labels = std::move(parsed->front());
  if (!are_probabilities(labels)) labels = NUVEX_TRY(ClassificationClient::apply_softmax(std::move(labels)));
  if (labels.empty()) return base::fail("Classification API returned no labels");

  // The highest score; of several equal ones, the last.
  const ClassificationLabel* top = &labels.front();
  for (const auto& l : labels)
    if (l.score >= top->score) top = &l;

  if (top->label == "INJECTION" || top->label == "LABEL_1") return top->score;
  if (top->label == "SAFE" || top->label == "LABEL_0") return 1.0F - top->score;
  const std::string score = fmt::format("{}", top->score);
  base::log::warn("Unknown classification label, defaulting to safe", {{"label", top->label}, {"score", score}});
  return 0.0F;
}

}  // namespace nuvex::security
