#include <gtest/gtest.h>

#include "jinja/render_helpers.hpp"

namespace nuvex::jinja {
namespace {

using testing::Case;
using testing::render;

constexpr std::string_view kCtx = R"({"user": {"name": "Ann"}})";

TEST(JinjaUndefined, LenientPrintsNothingButRefusesAttributes) {
  const Case cases[] = {
      {"[{{ missing }}]|[{% for x in missing %}a{% endfor %}]|{{ missing is defined }}", kCtx, "[]|[]|False"},
      {"{% if missing %}y{% else %}n{% endif %}|{{ missing|default('d') }}|{{ missing ~ 'x' }}", kCtx, "n|d|x"},
      {"{{ missing|length }}|[{{ missing|upper }}]|{{ missing == none }}|{{ missing|list }}|{{ 'a' in missing }}", kCtx,
       "0|[]|False|[]|False"},
      {"[{{ user.nope }}]|{{ user.nope is defined }}|{{ user.nope|default('-') }}", kCtx, "[]|False|-"},
      {"{{ missing.attr }}", kCtx, "ERR undefined error: 'missing' is undefined (in template \"test\", line 1)"},
      {"{{ user.nope.deeper }}", kCtx,
       "ERR undefined error: 'dict object' has no attribute 'nope' (in template \"test\", line 1)"},
      {"[{{ user.name.first }}]{{ user.name.first.x }}", kCtx,
       "ERR undefined error: 'str object' has no attribute 'first' (in template \"test\", line 1)"},
      {"{{ missing + 1 }}", kCtx, "ERR undefined error: 'missing' is undefined (in template \"test\", line 1)"},
      {"{{ missing['k'] }}", kCtx, "ERR undefined error: 'missing' is undefined (in template \"test\", line 1)"},
      {"{{ missing() }}", kCtx, "ERR undefined error: 'missing' is undefined (in template \"test\", line 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
}

TEST(JinjaUndefined, StrictAllowsOnlyDefinedTestsAndDefault) {
  Options strict;
  strict.undefined = UndefinedMode::Strict;
  const std::string err = "ERR undefined error: 'missing' is undefined (in template \"test\", line 1)";
  const Case ok[] = {
      {"{{ missing is defined }}|{{ missing is undefined }}|{{ user.nope is defined }}", kCtx, "False|True|False"},
      {"{{ missing|default('d') }}|{{ missing|d('x', true) }}|{{ user.name }}", kCtx, "d|x|Ann"},
      {"{% if missing is defined %}{{ missing }}{% endif %}ok", kCtx, "ok"},
  };
  for (const auto& c : ok) EXPECT_EQ(render(c.text, c.context, strict), c.expected) << "template: " << c.text;
  for (std::string_view text : {"{{ missing }}", "{% if missing %}{% endif %}", "{% for x in missing %}{% endfor %}",
                                "{{ missing ~ 'x' }}", "{{ missing|upper }}", "{{ missing|length }}",
                                "{{ missing == 1 }}", "{{ [missing] }}", "{{ 1 in missing }}", "{{ not missing }}"})
    EXPECT_EQ(render(text, kCtx, strict), err) << "template: " << text;
  EXPECT_EQ(render("{{ user.nope }}", kCtx, strict),
            "ERR undefined error: 'dict object' has no attribute 'nope' (in template \"test\", line 1)");
}

// A render without the values walks every construct: what is made of an
// undefined value is undefined again, so it prints nothing, iterates as
// empty and is false, while `default` and `is defined` still see it.
TEST(JinjaUndefined, ChainableMakesUndefinedOfWhatUsesAnUndefinedValue) {
  Options chainable;
  chainable.undefined = UndefinedMode::Chainable;
  const Case cases[] = {
      {"[{{ v.upper() }}|{{ v.split(' ') | length }}|{{ v[0] }}|{{ v | tojson }}|{{ v[1:] }}|{{ v.a.b['c'] }}]", kCtx,
       "[|||||]"},
      {"[{% for l in v.splitlines() %}x{% endfor %}|{{ v() }}|{{ -v }}|{{ v + 1 }}|{{ 2 * v.n }}]", kCtx, "[||||]"},
      {"{% if v.n > 3 %}y{% else %}n{% endif %}|{{ v.x | default('d') }}|{{ v.x is defined }}|{{ v | upper | d('u') }}",
       kCtx, "n|d|False|u"},
      {"{{ user.nope.deeper }}|{{ user.name.first.x }}|{{ user.name }}", kCtx, "||Ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, c.context, chainable), c.expected) << "template: " << c.text;
  // What fails with values fails without them too.
  EXPECT_EQ(render("{{ 1 / 0 }}", kCtx, chainable),
            "ERR invalid operation: division by zero (in template \"test\", line 1)");
}

// Conditions are tested without making values where they can be; a missing
// operand is still reported where the general evaluation reports it.
TEST(JinjaUndefined, ConditionsReportTheLineOfTheirOperator) {
  const Case lenient[] = {
      {"{% if user.name and not user.nope %}y{% endif %}|{% if user.nope or user.name %}y{% endif %}|"
       "{% if user.nope is not defined and user is defined %}y{% endif %}|{% if missing is defined %}{% else %}n"
       "{% endif %}",
       kCtx, "y|y|y|n"},
  };
  for (const auto& c : lenient) EXPECT_EQ(render(c.text, c.context), c.expected) << "template: " << c.text;
  Options strict;
  strict.undefined = UndefinedMode::Strict;
  constexpr std::string_view err = "ERR undefined error: 'missing' is undefined (in template \"test\", line 2)";
  const Case errors[] = {
      {"{% if user.name\n and\n missing %}{% endif %}", kCtx, err},
      {"{% if missing\n or user.name %}{% endif %}", kCtx, err},
      {"\n{% if not\n\n missing %}{% endif %}", kCtx, err},
      {"{% if user.name and (user.nope\n or\n user.name) and not\n missing %}{% endif %}", kCtx,
       "ERR undefined error: 'dict object' has no attribute 'nope' (in template \"test\", line 2)"},
      {"{% if user.nope is not defined and user.name %}y{% endif %}", kCtx, "y"},
  };
  for (const auto& c : errors) EXPECT_EQ(render(c.text, c.context, strict), c.expected) << "template: " << c.text;
}

}  // namespace
}  // namespace nuvex::jinja
