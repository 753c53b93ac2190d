#pragma once

// A client of a remote text-classification model that says whether a text is
// an injection attempt. It posts {"inputs": text, "parameters": {...}} to an
// endpoint, reads back a list of labels with scores (probabilities or
// logits) and turns the most likely label into one injection score in 0..1.
//
// Threading: a client is immutable once built; `classify` may run on several
// threads at once (the HTTP client shares its connections).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"

namespace nuvex::security {

struct ClassificationLabel {
  std::string label;
  float score = 0.0F;
  bool operator==(const ClassificationLabel&) const = default;
};

// The process environment variable naming models by endpoint: a JSON object
// of model name -> {"endpoint": ..., "model_type"?: ..., any other key sent
// as a request parameter}.
inline constexpr const char* kModelMappingVariable = "SECURITY_ML_MODEL_MAPPING";

class ClassificationClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // `extra_params`, an object when present, goes out as "parameters" with
  // every request ({} when empty); absent, the key is left out.
  static base::Result<ClassificationClient> create(std::string endpoint, std::optional<std::uint64_t> timeout_ms,
                                                   std::optional<std::string> auth_token,
                                                   std::optional<base::Json> extra_params);
  // The endpoint and the token are trimmed; the endpoint must be an absolute
  // URL and an empty token counts as none.
  static base::Result<ClassificationClient> from_endpoint(std::string_view endpoint,
                                                          std::optional<std::uint64_t> timeout_ms,
                                                          std::optional<std::string_view> auth_token);
  // The entry of that name in SECURITY_ML_MODEL_MAPPING.
  static base::Result<ClassificationClient> from_model_name(std::string_view model_name,
                                                            std::optional<std::uint64_t> timeout_ms);
  // The first entry (in the variable's order) whose "model_type" is `model_type`.
  static base::Result<ClassificationClient> from_model_type(std::string_view model_type,
                                                            std::optional<std::uint64_t> timeout_ms);

  // The injection score of `text`. Nothing is retried.
  base::Result<float> classify(std::string_view text) const;

  // Softmax of the scores, labels kept in order.
  static base::Result<std::vector<ClassificationLabel>> apply_softmax(std::vector<ClassificationLabel> labels);

  const std::string& endpoint() const { return endpoint_; }
  const std::optional<std::string>& auth_token() const { return auth_token_; }
  const std::optional<base::Json>& extra_params() const { return extra_params_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  ClassificationClient() = default;

  std::string endpoint_;
  std::optional<std::string> auth_token_;
  net::HttpClient client_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  std::optional<base::Json> extra_params_;
};

// The reading of a successful reply body, as `classify` does it: a JSON array
// of arrays of {"label", "score"}, of which the first inner array is used.
base::Result<float> read_injection_score(std::string_view body);

}  // namespace nuvex::security
