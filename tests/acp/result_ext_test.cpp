#include "acp/result_ext.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "core/agents/extension/extension_error.hpp"
#include "store/config/config_error.hpp"

namespace nuvex::acp {
namespace {

using jsonrpc::ErrorObject;

ErrorObject internal(std::string data) { return {-32603, "Internal error", base::Json(std::move(data))}; }
ErrorObject invalid(std::string data) { return {-32602, "Invalid params", base::Json(std::move(data))}; }

base::Result<int> general_failure() { return std::unexpected(base::Error("inner").context("outer")); }

TEST(ResultExt, SuccessPassesThroughEveryOperation) {
  EXPECT_EQ(internal_err(base::Result<int>(7)), 7);
  EXPECT_EQ(internal_err_ctx(base::Result<std::string>("v"), "ctx"), "v");
  EXPECT_EQ(invalid_params_err_ctx(base::Result<int>(3), "ctx"), 3);
  EXPECT_TRUE(internal_err(base::Result<void>()));
  EXPECT_TRUE(internal_err_ctx(config::ConfigResult<void>(), "ctx"));
  EXPECT_TRUE(invalid_params_err_ctx(agents::extension::ExtensionResult<void>(), "ctx"));
}

TEST(ResultExt, FailureBecomesTheKindWithItsDisplayTextAsAJsonString) {
  struct Case {
    const char* name;
    AcpResult<int> got;
    ErrorObject want;
  };
  const Case cases[] = {
      // Only the outermost message of the general error reaches the client.
      {"general, no context", internal_err(general_failure()), internal("outer")},
      {"general, context", internal_err_ctx(general_failure(), "Failed to reload session"),
       internal("Failed to reload session: outer")},
      // The context is never merged with a text that already starts with it.
      {"context repeated",
       invalid_params_err_ctx(base::Result<int>(base::fail("Unknown provider: x")), "Unknown provider"),
       invalid("Unknown provider: Unknown provider: x")},
      {"empty context", internal_err_ctx(general_failure(), ""), internal(": outer")},
      {"text that looks like JSON", internal_err(base::Result<int>(base::fail(R"({"a":1})"))), internal(R"({"a":1})")},
      {"config error",
       internal_err_ctx(config::ConfigResult<int>(std::unexpected(config::ConfigError::not_found("K"))),
                        "Failed to save default provider"),
       internal("Failed to save default provider: " + config::ConfigError::not_found("K").display())},
      {"io error",
       internal_err_ctx(std::expected<int, std::error_code>(std::unexpected(std::make_error_code(std::errc::io_error))),
                        "Failed to list apps"),
       internal("Failed to list apps: " + std::make_error_code(std::errc::io_error).message())},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error(), c.want) << c.name;
    EXPECT_TRUE(c.got.error().data->is_string()) << c.name;
  }
}

TEST(ResultExt, ExtensionFailureShowsItsKindInTheData) {
  const auto error = agents::extension::ExtensionError::setup("docker exited");
  const auto failed = internal_err_ctx(agents::extension::ExtensionResult<int>(std::unexpected(error)),
                                       "Failed to update extension working directory");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), internal("Failed to update extension working directory: error during extension setup: "
                                     "docker exited"));
}

TEST(ResultExt, NotAvailableYetNamesTheMethod) {
  EXPECT_EQ(not_available_yet("session/new"), internal("'session/new' is not available yet"));
}

}  // namespace
}  // namespace nuvex::acp
