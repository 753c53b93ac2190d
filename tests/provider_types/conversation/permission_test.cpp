#include "provider_types/conversation/permission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvex::conversation {
namespace {

TEST(NuvexMode, OnlyTheExactTextsAreModes) {
  for (auto m : {NuvexMode::Auto, NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Chat}) {
    auto back = parse_nuvex_mode(to_string(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(to_string(NuvexMode::SmartApprove), "smart_approve");
  for (const char* bad : {"Auto", "AUTO", " auto", "auto ", "smart-approve", ""}) {
    auto r = parse_nuvex_mode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("unknown variant `{}`, expected one of `auto`, `approve`, "
                                               "`smart_approve`, `chat`",
                                               bad));
  }
}

TEST(Permission, EveryTextSurvivesJsonAndYaml) {
  for (auto p : {Permission::AlwaysAllow, Permission::AllowOnce, Permission::Cancel, Permission::DenyOnce,
                 Permission::AlwaysDeny}) {
    const std::string text(to_string(p));
    EXPECT_EQ(base::write_compact(p), "\"" + text + "\"");
    auto from_json_text = base::read_json_text<Permission>(base::write_compact(p));
    auto from_yaml = base::read_yaml_text<Permission>(base::write_yaml(p));
    auto from_bytes = parse_permission(text);
    ASSERT_TRUE(from_json_text && from_yaml && from_bytes) << text;
    EXPECT_EQ(*from_json_text, p);
    EXPECT_EQ(*from_yaml, p);
    EXPECT_EQ(*from_bytes, p);
  }
}

TEST(Permission, JsonReadRules) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: reads as cancel
  };
  const Case cases[] = {
      {R"("cancel")", nullptr},
      {R"({"cancel":null})", nullptr},
      {R"("allow")",
       "unknown variant `allow`, expected one of `always_allow`, `allow_once`, `cancel`, `deny_once`, `always_deny`"},
      {R"({"cancel":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"cancel":null,"deny_once":null})", "invalid type: map, expected enum Permission"},
      {"3", "invalid type: integer `3`, expected enum Permission"},
      {"null", "invalid type: null, expected enum Permission"},
  };
  for (const auto& c : cases) {
    auto r = base::read_json_text<Permission>(c.in);
    if (!c.error) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, Permission::Cancel);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
  auto mode = base::read_json_text<NuvexMode>("true");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message(), "invalid type: boolean `true`, expected enum NuvexMode");
}

}  // namespace
}  // namespace nuvex::conversation
