#include "providers/sagemaker_tgi.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "sagemaker_tgi";
constexpr const char* kDisplayName = "Amazon SageMaker TGI";

}  // namespace

provider_types::ProviderMetadata SageMakerTgiProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName,
      "Run Text Generation Inference models through Amazon SageMaker endpoints. Requires AWS credentials and a "
      "SageMaker endpoint URL.",
      "sagemaker-tgi-endpoint", {"sagemaker-tgi-endpoint"},
      "https://docs.aws.amazon.com/sagemaker/latest/dg/realtime-endpoints.html",
      {
          provider_types::ConfigKey("SAGEMAKER_ENDPOINT_NAME", true, false, std::nullopt, true),
          provider_types::ConfigKey("AWS_REGION", false, false, "us-east-1", true),
          provider_types::ConfigKey("AWS_PROFILE", false, false, "default", true),
      });
}

}  // namespace nuvex::providers
