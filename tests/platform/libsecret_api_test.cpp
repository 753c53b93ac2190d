#include "platform/libsecret_api.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::platform {
namespace {

// GLib's functions are found through libsecret's own dependencies.
TEST(LibsecretApiTest, LoadsEveryFunctionFromTheInstalledLibraryAndGlib) {
  auto api = load_libsecret_api("libsecret-1.so.0");
  ASSERT_TRUE(api) << api.error();
#define NUVEX_EXPECT_LOADED(name) EXPECT_NE((*api)->name, nullptr) << #name;
  NUVEX_LIBSECRET_FUNCTIONS(NUVEX_EXPECT_LOADED)
#undef NUVEX_EXPECT_LOADED
}

TEST(LibsecretApiTest, ALibraryThatCannotBeUsedIsReportedWithTheLoadersReason) {
  struct Case {
    const char* library;
    const char* reason_mentions;
  };
  // A missing file, and a library that lacks libsecret's functions.
  for (const Case& c :
       {Case{"libnuvex-missing-secret.so.0", "libnuvex-missing-secret.so.0"}, Case{"libc.so.6", "secret_schema_new"}}) {
    SCOPED_TRACE(c.library);
    auto api = load_libsecret_api(c.library);
    ASSERT_FALSE(api);
    EXPECT_TRUE(api.error().starts_with("libsecret could not be loaded: ")) << api.error();
    EXPECT_NE(api.error().find(c.reason_mentions), std::string::npos) << api.error();
  }
}

}  // namespace
}  // namespace nuvex::platform
