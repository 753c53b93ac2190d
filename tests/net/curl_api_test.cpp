#include "net/curl_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "net/url.hpp"

namespace nuvex::net {
namespace {

TEST(CurlApiTest, LoadsEveryFunctionFromTheInstalledLibrary) {
  auto api = load_curl_api("libcurl.so.4");
  ASSERT_TRUE(api) << api.error().full_message();
#define NUVEX_EXPECT_LOADED(name) EXPECT_NE((*api)->name, nullptr) << #name;
  NUVEX_CURL_FUNCTIONS(NUVEX_EXPECT_LOADED)
#undef NUVEX_EXPECT_LOADED
  // The process-wide table parses with the same library.
  auto url = Url::parse("https://example.test:8443/a?b");
  ASSERT_TRUE(url) << url.error().full_message();
  EXPECT_EQ(url->port(), "8443");
}

TEST(CurlApiTest, ALibraryThatCannotBeUsedIsATypedLoadError) {
  struct Case {
    const char* library;
    const char* reason_mentions;
  };
  // A missing file, and a library that lacks libcurl's functions.
  for (const Case& c :
       {Case{"libnuvex-missing-curl.so.4", "libnuvex-missing-curl.so.4"}, Case{"libc.so.6", "curl_global_init"}}) {
    SCOPED_TRACE(c.library);
    auto api = load_curl_api(c.library);
    ASSERT_FALSE(api);
    const auto* typed = api.error().find<CurlLoadError>();
    ASSERT_NE(typed, nullptr) << api.error().full_message();
    EXPECT_NE(typed->reason.find(c.reason_mentions), std::string::npos) << typed->reason;
    EXPECT_EQ(api.error().message(), "libcurl could not be loaded: " + typed->reason);
  }
}

}  // namespace
}  // namespace nuvex::net
