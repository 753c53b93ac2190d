#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

using fakes::write_file;

template <class T>
ConfigResult<void> outcome(const ConfigResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The value's kind, where a signed and an unsigned integer are alike.
std::string kind(const Json& v) { return v.is_number_integer() ? "integer" : v.type_name(); }

TEST(ParseEnvValueTest, FirstMatchingFormWins) {
  struct Case {
    std::string text;
    Json want;
  };
  const Case cases[] = {
      // JSON, surrounding white space allowed
      {"42", 42},
      {" 42 ", 42},
      {"-0.5", -0.5},
      {"true", true},
      {"null", nullptr},
      {R"("quoted")", "quoted"},
      {R"(["a", 1])", Json::parse(R"(["a", 1])")},
      {R"({"k": {"n": 1}})", Json::parse(R"({"k": {"n": 1}})")},
      // booleans, any case, trimmed
      {" TRUE ", true},
      {"False", false},
      // integers that are not JSON
      {"+5", 5},
      {"007", 7},
      {" -012\t", -12},
      // floats that are not JSON
      {".5", 0.5},
      {"1.", 1.0},
      {"+1.5e3", 1500.0},
      {"99999999999999999999999", 1e23},
      // everything else is the text as received
      {"nan", "nan"},
      {"inf", "inf"},
      {"-infinity", "-infinity"},
      {"1e400", "1e400"},
      {"", ""},
      {"  padded text  ", "  padded text  "},
      {"0x10", "0x10"},
      {"1_000", "1_000"},
      {"yes", "yes"},
      {"[1, 2", "[1, 2"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\": 1, \"a\": 2}"},
  };
  for (const auto& c : cases) {
    const Json got = Config::parse_env_value(c.text);
    EXPECT_EQ(got, c.want) << "text: [" << c.text << "] got " << got.dump();
    EXPECT_EQ(kind(got), kind(c.want)) << "text: [" << c.text << "] got " << got.dump();
  }
}

class TypedSettingsTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    root_ = root();
    system_ = root_ / "etc" / "config.yaml";
    user_ = root_ / "config" / "config.yaml";
    store_ = std::make_unique<Config>(std::vector<fs::path>{system_, user_}, FileStorage{root_ / "secrets.yaml"});
  }
  fs::path root_, system_, user_;
  std::unique_ptr<Config> store_;
};

TEST_F(TypedSettingsTest, EnvironmentWinsThenFilesThenNotFound) {
  write_file(user_, "active_provider: from_file\n");
  ::setenv("ACTIVE_PROVIDER", "from_env", 1);
  EXPECT_EQ(store_->get_param<std::string>("active_provider").value(), "from_env");

  ::unsetenv("ACTIVE_PROVIDER");
  EXPECT_EQ(store_->get_param<std::string>("active_provider").value(), "from_file");

  auto missing = store_->get_param<std::string>("other_key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ConfigError::not_found("other_key"));
  EXPECT_EQ(missing.error().display(), "Configuration value not found: other_key");
}

TEST_F(TypedSettingsTest, EnvironmentVariableThatIsNotUtf8CountsAsAbsent) {
  write_file(user_, "my_key: file\n");
  ::setenv("MY_KEY", "bad\xff", 1);
  EXPECT_EQ(store_->get_param<std::string>("my_key").value(), "file");
}

// Text settings take the environment value as written, even when it would
// parse as a number or a boolean.
TEST_F(TypedSettingsTest, TextReadTakesTheEnvironmentTextAsItStands) {
  const char* texts[] = {"12345", "true", "null", "[1]", " padded ", ""};
  for (const char* text : texts) {
    ::setenv("SOME_TOKEN", text, 1);
    EXPECT_EQ(store_->get_param<std::string>("some_token").value(), text);
    EXPECT_EQ(store_->get_param<std::optional<std::string>>("some_token").value(), text);
  }
}

TEST_F(TypedSettingsTest, NonTextReadsParseTheEnvironment) {
  ::setenv("N", "42", 1);
  EXPECT_EQ(store_->get_param<std::int64_t>("n").value(), 42);
  EXPECT_EQ(store_->get_param<Json>("n").value(), 42);
  ::setenv("N", "+7", 1);
  EXPECT_EQ(store_->get_param<std::uint32_t>("n").value(), 7u);
  ::setenv("N", " TRUE ", 1);
  EXPECT_EQ(store_->get_param<bool>("n").value(), true);
  ::setenv("N", R"(["a","b"])", 1);
  EXPECT_EQ(store_->get_param<std::vector<std::string>>("n").value(), (std::vector<std::string>{"a", "b"}));

  ::setenv("N", "", 1);
  auto empty = store_->get_param<bool>("n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), ConfigError::Kind::DeserializeError);
  ::setenv("N", "1.5", 1);
  auto fraction = store_->get_param<std::int64_t>("n");
  ASSERT_FALSE(fraction.has_value());
  EXPECT_EQ(fraction.error().kind(), ConfigError::Kind::DeserializeError);
}

TEST_F(TypedSettingsTest, FileValuesConvertWithQuotedTextsReadLikeEnvironmentValues) {
  write_file(user_,
             "quoted_number: '42'\n"
             "plain_number: 42\n"
             "quoted_bool: 'true'\n"
             "yes_value: yes\n"
             "quoted_list: '[\"a\", \"b\"]'\n"
             "flags: {x: true, y: false}\n"
             "ratio: 0.25\n"
             "nothing: null\n");
  EXPECT_EQ(store_->get_param<std::int64_t>("quoted_number").value(), 42);
  EXPECT_EQ(store_->get_param<std::string>("quoted_number").value(), "42");
  EXPECT_EQ(store_->get_param<bool>("quoted_bool").value(), true);
  EXPECT_EQ(store_->get_param<std::vector<std::string>>("quoted_list").value(),
            (std::vector<std::string>{"a", "b"}));
  using Flags = std::map<std::string, bool>;
  EXPECT_EQ(store_->get_param<Flags>("flags").value(), (Flags{{"x", true}, {"y", false}}));
  EXPECT_EQ(store_->get_param<double>("ratio").value(), 0.25);
  EXPECT_EQ(store_->get_param<std::optional<std::string>>("nothing").value(), std::nullopt);

  struct Refusal {
    std::string key;
    std::function<ConfigResult<void>()> read;
    std::string message;
  };
  const Refusal refusals[] = {
      {"yes_value", [&] { return outcome(store_->get_param<bool>("yes_value")); },
       "Failed to deserialize value: invalid type: string \"yes\", expected a boolean"},
      {"plain_number", [&] { return outcome(store_->get_param<std::string>("plain_number")); },
       "Failed to deserialize value: invalid type: integer `42`, expected a string"},
      {"ratio", [&] { return outcome(store_->get_param<std::int64_t>("ratio")); },
       "Failed to deserialize value: invalid type: floating point `0.25`, expected i64"},
  };
  for (const auto& r : refusals) {
    auto got = r.read();
    ASSERT_FALSE(got.has_value()) << r.key;
    EXPECT_EQ(got.error().kind(), ConfigError::Kind::DeserializeError) << r.key;
    EXPECT_EQ(got.error().display(), r.message) << r.key;
  }
}

TEST_F(TypedSettingsTest, SetThenGetReturnsTheValueUnlessTheEnvironmentOverrides) {
  ASSERT_TRUE(store_->set_param("nuvex_temperature", 0.5).has_value());
  ASSERT_TRUE(store_->set_param("nuvex_flag", true).has_value());
  ASSERT_TRUE(store_->set_param("nuvex_text", std::string("12345")).has_value());
  EXPECT_EQ(store_->get_param<double>("nuvex_temperature").value(), 0.5);
  EXPECT_EQ(store_->get_param<bool>("nuvex_flag").value(), true);
  EXPECT_EQ(store_->get_param<std::string>("nuvex_text").value(), "12345");

  ::setenv("NUVEX_TEMPERATURE", "0.9", 1);
  EXPECT_EQ(store_->get_param<double>("nuvex_temperature").value(), 0.9);
  // The key is stored as the caller gave it, never upper-cased.
  std::ifstream in(user_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("nuvex_temperature: 0.5"), std::string::npos) << text;
}

TEST_F(TypedSettingsTest, SourceValuesListEnvironmentThenEachFile) {
  const fs::path extra = root_ / "extra.yaml";
  const Config store({system_, extra, user_}, FileStorage{root_ / "secrets.yaml"});
  write_file(system_, "codes: [s]\n");
  write_file(user_, "codes: [u1, u2]\nother: 1\n");
  ::setenv("CODES", R"(["e"])", 1);

  EXPECT_EQ(store.get_param_source_values<std::vector<std::string>>("codes").value(),
            (std::vector<std::vector<std::string>>{{"e"}, {"s"}, {"u1", "u2"}}));

  ::setenv("CODES", "not a list", 1);
  auto not_list = store.get_param_source_values<std::vector<std::string>>("codes");
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().kind(), ConfigError::Kind::DeserializeError);

  ::setenv("CODES", "\xff", 1);
  auto not_utf8 = store.get_param_source_values<std::vector<std::string>>("codes");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), ConfigError::deserialize("environment variable CODES is not valid UTF-8"));

  // Unlike an ordinary read, a malformed file is an error here.
  ::unsetenv("CODES");
  write_file(extra, "- a list\n");
  auto malformed = store.get_param_source_values<std::vector<std::string>>("codes");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), ConfigError::Kind::DeserializeError);
}

}  // namespace
}  // namespace nuvex::config
