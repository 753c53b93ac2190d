#pragma once

// What the AWS library sees of this program's configuration: the process
// environment, then the "AWS_" secrets, then the "AWS_" settings of the
// settings files, read into memory once. Nothing is written into the process
// environment, so shell tools, MCP servers and hooks started later never
// inherit a stored AWS key.

#include <string_view>

#include "aws/environment.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers {

struct AwsEnvironmentOptions {
  // The Bedrock bearer token is the Bedrock provider's own; it leaves it out.
  bool include_bedrock_bearer_token = true;
};

aws::Environment aws_environment(AwsEnvironmentOptions options = {});

// A boolean setting read as the configuration store reads it; missing or
// unreadable is false.
bool setting_is_true(const ProviderSettings& settings, std::string_view key);

}  // namespace nuvex::providers
