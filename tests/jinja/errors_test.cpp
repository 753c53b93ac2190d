#include <gtest/gtest.h>

#include "jinja/environment.hpp"

namespace nuvex::jinja {
namespace {

using base::Json;

struct ErrorCase {
  std::string_view text;
  ErrorKind kind;
  std::string_view message;
  std::size_t line;
};

TEST(JinjaErrors, CarryKindTemplateNameAndLine) {
  const ErrorCase cases[] = {
      {"{% if x %}\nabc", ErrorKind::Syntax, "unexpected end of template, expected 'elif', 'else' or 'endif'", 2},
      {"{% for x in y %}\n{% endif %}", ErrorKind::Syntax, "unknown tag 'endif', expected 'else' or 'endfor'", 2},
      {"line1\n{% foo %}", ErrorKind::Syntax, "unknown tag 'foo'", 2},
      {"{% trans %}{% endtrans %}", ErrorKind::Syntax, "unknown tag 'trans'", 1},
      {"{% endif %}", ErrorKind::Syntax, "unknown tag 'endif'", 1},
      {"{{ 1 + }}", ErrorKind::Syntax, "unexpected '}}'", 1},
      {"\n{{ 'abc }}", ErrorKind::Syntax, "unexpected end of string", 2},
      {"{{ x", ErrorKind::Syntax, "unexpected end of template, expected '}}'", 1},
      {"a\n{# abc", ErrorKind::Syntax, "missing end of comment tag", 2},
      {"{% raw %}abc", ErrorKind::Syntax, "missing end of raw directive", 1},
      {"{{ a b }}", ErrorKind::Syntax, "unexpected 'b', expected '}}'", 1},
      {"{% for x y %}", ErrorKind::Syntax, "unexpected 'y', expected 'in'", 1},
      {"{{ x $ y }}", ErrorKind::Syntax, "unexpected char '$'", 1},
      {"{% set %}", ErrorKind::Syntax, "unexpected end of statement block, expected name", 1},
      {"\n{{ x | nofilter }}", ErrorKind::UnknownFilter, "no filter named 'nofilter'", 2},
      {"{{ x is nosuch }}", ErrorKind::UnknownTest, "no test named 'nosuch'", 1},
      {"\n\n{{ 1 / 0 }}", ErrorKind::InvalidOperation, "division by zero", 3},
      {"{{ 'a' < 1 }}", ErrorKind::InvalidOperation, "'<' not supported between instances of 'str' and 'int'", 1},
      {"{{ 1 + 'a' }}", ErrorKind::InvalidOperation, "unsupported operand type(s) for +: 'int' and 'str'", 1},
      {"{% set a, b = [1] %}", ErrorKind::InvalidOperation, "not enough values to unpack (expected 2, got 1)", 1},
      {"{% for x in 3 %}{% endfor %}", ErrorKind::InvalidOperation, "'int' object is not iterable", 1},
      {"{% set d = {} %}{% set d.x = 1 %}", ErrorKind::InvalidOperation,
       "cannot assign attribute on non-namespace object", 1},
      {"{% include 'other' %}", ErrorKind::TemplateNotFound, "no loader to include templates with", 1},
      {"{{ x.y() }}", ErrorKind::Undefined, "'x' is undefined", 1},
      {"{{ 'ab' * 9000000 }}", ErrorKind::InvalidOperation, "repetition result too large: at most 16 MiB", 1},
      {"{{ 'a'|center(2000000) }}", ErrorKind::InvalidOperation, "center width too large", 1},
      {"{{ [1]|tojson(1e300) }}", ErrorKind::InvalidOperation, "tojson indent too large", 1},
      {"{{ [1]|slice(1e18) }}", ErrorKind::InvalidOperation, "slice count too large", 1},
      {"{{ '%99999999999999999999d'|format(1) }}", ErrorKind::InvalidOperation, "width or precision too large", 1},
      {"{{ '%d'|format('x') }}", ErrorKind::InvalidOperation, "%d format: a real number is required, not str", 1},
  };
  Environment env;
  for (const auto& c : cases) {
    auto tpl = env.parse("system.md", c.text);
    Result<std::string> out = tpl ? tpl->render(Json::object()) : std::unexpected(tpl.error());
    ASSERT_FALSE(out.has_value()) << "template: " << c.text;
    const TemplateError& e = out.error();
    EXPECT_EQ(e.kind, c.kind) << "template: " << c.text << " -> " << e.display();
    EXPECT_EQ(e.message, c.message) << "template: " << c.text;
    EXPECT_EQ(e.name, "system.md");
    EXPECT_EQ(e.line, c.line) << "template: " << c.text;
  }
}

TEST(JinjaErrors, NestingIsBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  Environment env;
  for (const std::string& text : {"{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}",
                                  "{{ x" + repeat("|e", 5000) + " }}", "{{ x" + repeat(".a", 5000) + " }}",
                                  "{{ 1" + repeat(" + 1", 5000) + " }}", "{{ " + repeat("not ", 5000) + "x }}",
                                  "{{ " + repeat("-", 5000) + "1 }}", "{{ x" + repeat("|e is defined", 2000) + " }}",
                                  repeat("{% if x %}", 5000), "{{ " + repeat("[", 5000) + repeat("]", 5000) + " }}"}) {
    auto tpl = env.parse("deep", text);
    ASSERT_FALSE(tpl) << text.substr(0, 40);
    EXPECT_EQ(tpl.error().message, "template nested too deeply") << text.substr(0, 40);
  }
  auto ok = env.parse("ok", "{{ " + repeat("(", 40) + "1" + repeat(")", 40) + repeat("|string", 40) + " }}" +
                                repeat("{% if true %}", 40) + "x" + repeat("{% endif %}", 40));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->render(Json::object()).value(), "1x");
}

// A syntax error after part of an expression was built frees that part;
// the sanitizer build's leak check at exit is what catches a fault here.
TEST(JinjaErrors, SyntaxErrorsMidExpressionFreeWhatWasBuilt) {
  Environment env;
  for (std::string_view text : {"{{ f(1 + ) }}", "{{ x|f(a=) }}", "{{ x| }}", "{{ -( }}", "{{ {'k': } }}",
                                "{{ x.y[1:(] }}", "{% for a in b if ( %}", "{{ x is divisibleby( }}"}) {
    auto tpl = env.parse("t", text);
    ASSERT_FALSE(tpl) << text;
    EXPECT_EQ(tpl.error().kind, ErrorKind::Syntax) << text;
  }
}

TEST(JinjaErrors, DisplayAndConversionToBaseError) {
  Environment env;
  auto tpl = env.parse("system.md", "a\n\n{% if x %}");
  ASSERT_FALSE(tpl);
  EXPECT_EQ(tpl.error().display(),
            "syntax error: unexpected end of template, expected 'elif', 'else' or 'endif' (in template \"system.md\", "
            "line 3)");
  base::Error e = tpl.error().to_error();
  EXPECT_EQ(e.message(), tpl.error().display());
  ASSERT_NE(e.find<TemplateError>(), nullptr);
  EXPECT_EQ(e.find<TemplateError>()->kind, ErrorKind::Syntax);
  EXPECT_EQ((TemplateError{ErrorKind::TemplateNotFound, "Template 'x' is not registered", {}, 0}.display()),
            "template not found: Template 'x' is not registered");
}

TEST(JinjaErrors, CustomCallableFailuresBecomeInvalidOperations) {
  Environment env;
  env.add_filter("boom", [](const Json&, const Arguments&) -> base::Result<Json> { return base::fail("it broke"); });
  auto out = env.parse("t", "\n{{ 1|boom }}")->render(Json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "invalid operation: it broke (in template \"t\", line 2)");
}

}  // namespace
}  // namespace nuvex::jinja
