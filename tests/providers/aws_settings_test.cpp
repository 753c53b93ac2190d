#include "providers/aws_settings.hpp"

#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {
namespace {

class AwsEnvironmentView : public fakes::SettingsRootTest {
 protected:
  AwsEnvironmentView() : SettingsRootTest({"AWS_REGION", "AWS_PROFILE", "AWS_MAX_ATTEMPTS", "AWS_BEARER_TOKEN_BEDROCK"}) {}
};

TEST_F(AwsEnvironmentView, StoredAwsStringsBehindTheProcessEnvironment) {
  const auto& config = config::Config::global();
  ASSERT_TRUE(config.set_param("AWS_REGION", std::string("eu-west-1")));
  ASSERT_TRUE(config.set_secret("AWS_REGION", std::string("eu-west-2")));
  ASSERT_TRUE(config.set_param("AWS_MAX_ATTEMPTS", 3));
  ASSERT_TRUE(config.set_param("AWS_RETRY_MODE", std::string("standard")));
  ASSERT_TRUE(config.set_param("aws_lower", std::string("x")));
  ASSERT_TRUE(config.set_secret("AWS_BEARER_TOKEN_BEDROCK", std::string("brt")));

  const auto env = aws_environment();
  EXPECT_EQ(env.get("AWS_REGION"), "eu-west-2") << "a secret wins over a setting";
  EXPECT_EQ(env.get("AWS_MAX_ATTEMPTS"), std::nullopt) << "only text values";
  EXPECT_EQ(env.get("AWS_RETRY_MODE"), "standard");
  EXPECT_EQ(env.get("aws_lower"), std::nullopt);
  EXPECT_EQ(env.get("AWS_BEARER_TOKEN_BEDROCK"), "brt");
  EXPECT_EQ(aws_environment({.include_bedrock_bearer_token = false}).get("AWS_BEARER_TOKEN_BEDROCK"), std::nullopt);
  EXPECT_EQ(std::getenv("AWS_REGION"), nullptr) << "nothing is written to the process environment";

  testing::ScopedEnv region("AWS_REGION", "us-west-2");
  EXPECT_EQ(aws_environment().get("AWS_REGION"), "us-west-2");
}

}  // namespace
}  // namespace nuvex::providers
