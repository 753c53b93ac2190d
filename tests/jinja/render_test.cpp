#include <gtest/gtest.h>

#include "jinja/environment.hpp"

namespace nuvex::jinja {
namespace {

using base::Json;

std::string render(std::string_view text, const Json& context = Json::object(), Options options = {}) {
  Environment env(options);
  auto tpl = env.parse("test", text);
  if (!tpl) return "PARSE: " + tpl.error().display();
  auto out = tpl->render(context);
  if (!out) return "RENDER: " + out.error().display();
  return *out;
}

TEST(JinjaRender, Smoke) { EXPECT_EQ(render("Hello {{ name }}!", {{"name", "World"}}), "Hello World!"); }

}  // namespace
}  // namespace nuvex::jinja
