#include "providers/utils.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;
using base::Json;

TEST(SampleWeatherTool, HasTheFixedDescriptionAndSchemaOrder) {
  const auto tool = create_sample_weather_tool();
  EXPECT_EQ(tool.name, "get_weather");
  EXPECT_EQ(tool.description, "Get current temperature for a given location.");
  EXPECT_EQ(tool.input_schema.dump(),
            R"({"type":"object","required":["location"],"properties":{"location":{"type":"string"}}})");
  ASSERT_TRUE(tool.annotations.has_value());
  EXPECT_EQ(tool.annotations->dump(),
            R"({"title":"Get weather","readOnlyHint":true,"destructiveHint":false,"idempotentHint":false,)"
            R"("openWorldHint":false})");
  EXPECT_FALSE(tool.title.has_value());
  EXPECT_FALSE(tool.output_schema.has_value());
  EXPECT_FALSE(tool.icons.has_value());
  EXPECT_FALSE(tool.meta.has_value());
}

TEST(GetModel, ReadsOnlyAStringModel) {
  struct Case {
    const char* response;
    const char* model;
  };
  for (const auto& c : {Case{R"({"model":"gpt-4o","id":"x"})", "gpt-4o"}, Case{R"({"model":""})", ""},
                        Case{R"({"model":42})", "Unknown"}, Case{R"({"model":null})", "Unknown"},
                        Case{R"({"model":["a"]})", "Unknown"}, Case{R"({"id":"x"})", "Unknown"},
                        Case{R"(["model"])", "Unknown"}, Case{R"("gpt-4o")", "Unknown"}}) {
    EXPECT_EQ(get_model(Json::parse(c.response)), c.model) << c.response;
  }
}

TEST(CurrentWorkingDir, IsTheProcessDirectoryOrDotOnceItIsGone) {
  const fs::path original = fs::current_path();
  EXPECT_EQ(current_working_dir(), original);

  const fakes::TempDir temp("nuvex-cwd-gone");
  ASSERT_EQ(::chdir(temp.path().c_str()), 0);
  fs::remove(temp.path());
  const fs::path gone = current_working_dir();
  ASSERT_EQ(::chdir(original.c_str()), 0);
  EXPECT_EQ(gone, fs::path("."));
}

}  // namespace
}  // namespace nuvex::providers
