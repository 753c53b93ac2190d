#include "json_schema/format.hpp"

#include <gtest/gtest.h>

namespace nuvex::json_schema {
namespace {

TEST(Format, Table) {
  struct Case {
    const char* format;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"date-time", "2024-02-29T12:30:00Z", true},
      {"date-time", "2024-02-29t12:30:00.123+05:30", true},
      {"date-time", "1998-12-31T23:59:60Z", true},
      {"date-time", "1998-12-31T15:59:60-08:00", true},
      {"date-time", "1998-12-31T22:59:60Z", false},
      {"date-time", "2023-02-29T12:30:00Z", false},
      {"date-time", "2024-01-01 12:30:00Z", false},
      {"date-time", "2024-01-01T12:30:00", false},
      {"date-time", "2024-01-01T24:00:00Z", false},
      {"date-time", "2024-01-01T12:30:00.Z", false},
      {"date", "2000-02-29", true},
      {"date", "1900-02-29", false},
      {"date", "2024-04-31", false},
      {"date", "2024-4-01", false},
      {"date", "2024-01-01T00:00:00Z", false},
      {"time", "08:30:06.283185Z", true},
      {"time", "08:30:06+25:00", false},
      {"email", "joe.bloggs@example.com", true},
      {"email", "\"joe bloggs\"@example.com", true},
      {"email", "te~st@[127.0.0.1]", true},
      {"email", "no-at-sign", false},
      {"email", ".joe@example.com", false},
      {"email", "jo..e@example.com", false},
      {"email", "joe@", false},
      {"email", "a b@example.com", false},
      {"uri", "https://example.com/a?b=c#d", true},
      {"uri", "urn:isbn:0451450523", true},
      {"uri", "mailto:joe@example.com", true},
      {"uri", "//example.com/relative", false},
      {"uri", "http://exa mple.com", false},
      {"uri", "http://example.com/%zz", false},
      {"uri", "1http://x", false},
      {"uuid", "2EB8AA08-AA98-11EA-B4AA-73B441D16380", true},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d1638", false},
      {"uuid", "2eb8aa08aa9811eab4aa73b441d16380", false},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d1638g", false},
      {"ipv4", "192.168.0.1", true},
      {"ipv4", "0.0.0.0", true},
      {"ipv4", "256.0.0.1", false},
      {"ipv4", "01.2.3.4", false},
      {"ipv4", "1.2.3", false},
      {"ipv4", "1.2.3.4.5", false},
      {"ipv4", "1.2.3.4 ", false},
  };
  for (const auto& c : cases) {
    auto kind = format_kind(c.format);
    ASSERT_TRUE(kind) << c.format;
    EXPECT_EQ(matches_format(*kind, c.text), c.valid) << c.format << " " << c.text;
  }
  EXPECT_FALSE(format_kind("hostname"));
}

}  // namespace
}  // namespace nuvex::json_schema
