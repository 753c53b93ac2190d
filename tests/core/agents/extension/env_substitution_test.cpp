#include "core/agents/extension/env_substitution.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nuvex::agents::extension {
namespace {

TEST(SubstituteEnvVars, ReplacesKnownReferencesOnceFromLeftToRight) {
  const std::map<std::string, std::string> vars = {
      {"FOO", "f"}, {"FOOBAR", "fb"}, {"HOME", "/h"}, {"TOKEN", "t0k"}, {"REF", "$FOO"}, {"BRACED", "${FOO}"},
  };
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"no references", "no references"},
      {"${HOME}/work", "/h/work"},
      {"${ TOKEN }|${TOKEN}|${\tTOKEN}", "t0k|t0k|t0k"},
      {"${\u3000TOKEN\u00a0}", "t0k"},  // any Unicode white space inside the braces
      {"${FOO}BAR$FOO", "fBARf"},
      {"é$FOO/é", "éf/é"},
      // A bare reference is replaced even when the braced one occurs too.
      {"$TOKEN and ${TOKEN}", "t0k and t0k"},
      // A name runs as far as it goes: the longer name is its own reference.
      {"$FOO-$FOOBAR", "f-fb"},
      {"$FOOBARX", "$FOOBARX"},
      // Inserted values are never scanned again.
      {"$REF ${BRACED}", "$FOO ${FOO}"},
      // Unknown names, other cases and malformed references stay as written.
      {"${ MISSING } $MISSING $foo", "${ MISSING } $MISSING $foo"},
      {"${FOO ${FOO BAR} $1FOO $-", "${FOO ${FOO BAR} $1FOO $-"},
      {"$$FOO $", "$f $"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_env_vars(c.text, vars), c.expected) << c.text;
}

TEST(SubstituteEnvVars, NeverReadsTheProcessEnvironment) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(substitute_env_vars("$PATH ${PATH}", {}), "$PATH ${PATH}");
}

}  // namespace
}  // namespace nuvex::agents::extension
