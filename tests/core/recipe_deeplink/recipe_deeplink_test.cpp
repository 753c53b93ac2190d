#include "core/recipe_deeplink/recipe_deeplink.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "core/recipe/recipe.hpp"

namespace nuvex::recipe_deeplink {
namespace {

recipe::Recipe sample(std::string title) {
  recipe::Recipe r;
  r.title = std::move(title);
  r.description = "Caf\u00e9 \u2603 with \"quotes\" and\ttabs";
  r.instructions = "line one\nline two";
  r.prompt = "Write about {{ topic }}";
  recipe::RecipeParameter topic;
  topic.key = "topic";
  topic.description = "what";
  topic.default_value = "garden";
  r.parameters = std::vector<recipe::RecipeParameter>{topic};
  r.activities = std::vector<std::string>{"a", "b"};
  return r;
}

std::string percent_encode_base64(std::string_view payload) {
  std::string out;
  for (char c : payload) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2f";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

TEST(RecipeDeeplink, EncodesTheCompactJsonUrlSafeAndDecodesItBack) {
  const recipe::Recipe r = sample("Deep ~~~ link ???");
  auto link = encode(r);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->find_first_of("+/="), std::string::npos) << *link;
  EXPECT_EQ(base::base64_decode(*link, base::Base64Variant::url_safe_no_pad), base::to_compact(recipe::to_json(r)));
  auto back = decode(*link);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(RecipeDeeplink, DecodesStandardBase64PlainOrPercentEncoded) {
  // A title that makes the standard form hold "+", "/" and "=".
  recipe::Recipe r;
  std::string payload;
  for (int n = 0; n < 1000; ++n) {
    r = sample("t" + std::string(static_cast<std::size_t>(n), '?') + ">>~");
    payload = base::base64_encode(base::to_compact(recipe::to_json(r)));
    if (payload.find('+') != std::string::npos && payload.find('/') != std::string::npos && payload.ends_with('='))
      break;
  }
  ASSERT_TRUE(payload.find('+') != std::string::npos && payload.find('/') != std::string::npos &&
              payload.ends_with('='));
  for (const std::string& text : {payload, percent_encode_base64(payload)}) {
    auto back = decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, r);
  }
}

TEST(RecipeDeeplink, AnythingButARecipeIsOneError) {
  const std::string no_title =
      base::base64_encode(R"({"description":"d","prompt":"p"})", base::Base64Variant::url_safe_no_pad);
  const std::string good =
      base::base64_encode(base::to_compact(recipe::to_json(sample("t"))), base::Base64Variant::url_safe_no_pad);
  const std::string not_utf8 = base::base64_encode("{\"title\":\"\xff\"}", base::Base64Variant::url_safe_no_pad);
  const std::string cases[] = {
      "",
      "not a link!",
      no_title,
      not_utf8,
      // A YAML recipe is not a link's payload.
      base::base64_encode("title: t\ndescription: d\nprompt: p\n", base::Base64Variant::url_safe_no_pad),
      good.substr(0, good.size() - 3),
      good + "%",
      // Padding in the URL-safe alphabet is neither form.
      base::base64_encode(base::to_compact(recipe::to_json(sample("t?"))), base::Base64Variant::url_safe) + "==",
  };
  for (const std::string& text : cases) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), "Failed to decode recipe deeplink");
  }
}

}  // namespace
}  // namespace nuvex::recipe_deeplink
