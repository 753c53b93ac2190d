#pragma once

#include <string>
#include <string_view>

#include "jinja/environment.hpp"

namespace nuvex::jinja::testing {

// The output of rendering `text`, or "ERR " and the error's display text, so
// a table can hold both outcomes.
inline std::string render(std::string_view text, std::string_view context_json = "{}", Options options = {}) {
  Environment env(options);
  auto tpl = env.parse("test", text);
  if (!tpl) return "ERR " + tpl.error().display();
  auto out = tpl->render(base::Json::parse(context_json));
  if (!out) return "ERR " + out.error().display();
  return *out;
}

struct Case {
  std::string_view text;
  std::string_view context;
  std::string_view expected;
};

}  // namespace nuvex::jinja::testing
