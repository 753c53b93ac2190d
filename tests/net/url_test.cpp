#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuvex::net {
namespace {

using Part = std::optional<std::string>;

struct PartsCase {
  const char* text;
  bool any_scheme;
  const char* scheme;
  Part user, password, host, port, port_unless_default, port_or_default;
  const char* path;
  Part query, fragment;
  const char* serialised;
};

TEST(UrlTest, ParseTakesAnAbsoluteUrlApart) {
  const auto none = std::nullopt;
  const PartsCase cases[] = {
      {"HTTP://User:Pw@Example.COM:80/A/b?x=1#Frag", false, "http", "User", "Pw", "Example.COM", "80", none, "80",
       "/A/b", "x=1", "Frag", "http://User:Pw@Example.COM:80/A/b?x=1#Frag"},
      {"https://example.com", false, "https", none, none, "example.com", none, none, "443", "/", none, none,
       "https://example.com/"},
      {"http://[::1]:8080/p", false, "http", none, none, "[::1]", "8080", "8080", "8080", "/p", none, none,
       "http://[::1]:8080/p"},
      // Present but empty user information and query.
      {"http://:@h/?", false, "http", "", "", "h", none, none, "80", "/", "", none, "http://:@h/"},
      {"custom://host/x", true, "custom", none, none, "host", none, none, none, "/x", none, none, "custom://host/x"},
  };
  for (const PartsCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text, {.any_scheme = c.any_scheme});
    ASSERT_TRUE(url) << url.error().full_message();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_unless_default(), c.port_unless_default);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    auto text = url->text();
    ASSERT_TRUE(text) << text.error().full_message();
    EXPECT_EQ(*text, c.serialised);
  }
}

TEST(UrlTest, TextThatIsNoAbsoluteUrlIsATypedErrorWithTheParsersText) {
  struct Case {
    const char* text;
    bool any_scheme;
    const char* message;
  };
  for (const Case& c : {
           Case{"example.com/x", false, "Bad scheme"},
           Case{"", false, "Bad scheme"},
           Case{"custom://host/x", false, "Unsupported URL scheme"},
           Case{"http://h:99999/", true, "Port number was not a decimal number between 0 and 65535"},
           Case{"http://h/a b", false, "Bad path"},
       }) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text, {.any_scheme = c.any_scheme});
    ASSERT_FALSE(url);
    const auto* typed = url.error().find<UrlError>();
    ASSERT_NE(typed, nullptr) << url.error().full_message();
    EXPECT_EQ(typed->kind, UrlError::Kind::Invalid);
    EXPECT_EQ(typed->message, c.message);
    EXPECT_EQ(url.error().message(), c.message);
  }
}

TEST(UrlTest, JoinResolvesAReferenceAgainstTheBase) {
  auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* joined;
  };
  for (const Case& c : {
           Case{"g", "http://a/b/c/g"},
           Case{"./g", "http://a/b/c/g"},
           Case{"g/", "http://a/b/c/g/"},
           Case{"/g", "http://a/g"},
           Case{"//g", "http://g/"},
           Case{"?y", "http://a/b/c/d;p?y"},
           Case{"g?y", "http://a/b/c/g?y"},
           Case{"../g", "http://a/b/g"},
           Case{"../../../g", "http://a/g"},
           Case{"g h", "http://a/b/c/g%20h"},
           Case{"https://other.test/x", "https://other.test/x"},
       }) {
    SCOPED_TRACE(c.reference);
    auto joined = base->join(c.reference);
    ASSERT_TRUE(joined) << joined.error().full_message();
    EXPECT_EQ(joined->text().value_or("<unwritable>"), c.joined);
  }
  EXPECT_EQ(base->text().value_or(""), "http://a/b/c/d;p?q") << "the base is left as it was";
}

TEST(UrlTest, JoinRefusesWhatParseWouldAndKeepsTheBasesOptions) {
  auto strict = Url::parse("http://a/b");
  ASSERT_TRUE(strict);
  auto refused = strict->join("other://x/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unsupported URL scheme");
  EXPECT_FALSE(strict->join("http://a:99999/"));

  auto lenient = Url::parse("custom://a/b", {.any_scheme = true});
  ASSERT_TRUE(lenient);
  auto joined = lenient->join("other://x/y");
  ASSERT_TRUE(joined) << joined.error().full_message();
  EXPECT_EQ(joined->text().value_or(""), "other://x/y");
}

TEST(UrlTest, PartsCanBeChangedAndRemoved) {
  auto url = Url::parse("https://u:p@h.test:8443/a#f");
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->append_query("x=1"));
  ASSERT_TRUE(url->append_query("y=2"));
  EXPECT_EQ(url->query(), "x=1&y=2");
  ASSERT_TRUE(url->set_path("/b/"));
  ASSERT_TRUE(url->set_port("9000"));
  EXPECT_EQ(url->text().value_or(""), "https://u:p@h.test:9000/b/?x=1&y=2#f");

  for (const char* bad : {"99999", "abc"}) {
    auto set = url->set_port(bad);
    ASSERT_FALSE(set) << bad;
    ASSERT_NE(set.error().find<UrlError>(), nullptr);
    EXPECT_EQ(set.error().find<UrlError>()->kind, UrlError::Kind::Invalid);
  }
  EXPECT_EQ(url->port(), "9000") << "a refused port leaves the old one";

  url->remove_user_info();
  EXPECT_EQ(url->text().value_or(""), "https://h.test:9000/b/?x=1&y=2#f");
  url->remove_query();
  url->remove_fragment();
  EXPECT_EQ(url->text().value_or(""), "https://h.test:9000/b/");
  EXPECT_EQ(url->user(), std::nullopt);
  EXPECT_EQ(url->query(), std::nullopt);
}

TEST(UrlTest, CopiesAreIndependentValues) {
  auto original = Url::parse("http://h/a?q");
  ASSERT_TRUE(original);
  Url copy = *original;
  copy.remove_query();
  ASSERT_TRUE(copy.set_path("/b"));
  EXPECT_EQ(original->text().value_or(""), "http://h/a?q");
  EXPECT_EQ(copy.text().value_or(""), "http://h/b");

  Url assigned = *Url::parse("https://other/");
  assigned = copy;
  EXPECT_EQ(assigned.text().value_or(""), "http://h/b");
  Url moved = std::move(assigned);
  EXPECT_EQ(moved.text().value_or(""), "http://h/b");
}

}  // namespace
}  // namespace nuvex::net
