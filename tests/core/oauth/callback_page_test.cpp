#include "core/oauth/callback_page.hpp"

#include <string>

#include <gtest/gtest.h>

namespace nuvex::oauth {
namespace {

TEST(OAuthCallbackPage, SuccessPageNamesTheExtension) {
  const std::string page = render_oauth_callback("github");
  EXPECT_NE(page.find("<title>github OAuth Success</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Authorization Success</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<p>You have successfully authorized <b>github</b>. You can now close this\n"
                      "window and return to nuvex.</p>"),
            std::string::npos)
      << page;
}

TEST(OAuthCallbackPage, FailurePageSaysSo) {
  const std::string page = render_oauth_callback_failure("github");
  EXPECT_NE(page.find("<title>github OAuth Failed</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Authorization Failed</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<b>github</b>"), std::string::npos) << page;
  EXPECT_EQ(page.find("Success"), std::string::npos) << page;
}

TEST(OAuthCallbackPage, NamesAreEscapedAndNothingIsLoadedFromOutside) {
  const std::string name = "<script>alert('x')</script> & \"{{ name }}\"";
  for (const std::string& page : {render_oauth_callback(name), render_oauth_callback_failure(name)}) {
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("<b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;{{ name }}&#34;</b>"),
              std::string::npos)
        << page;
    // The name's own braces stay as text, once in the title and once in the
    // card; no placeholder of the template is left unfilled.
    int braces = 0;
    for (auto at = page.find("{{"); at != std::string::npos; at = page.find("{{", at + 1)) ++braces;
    EXPECT_EQ(braces, 2) << page;
    for (const char* outside : {"src=", "href=", "url(", "@import", "http://", "https://"})
      EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
}

}  // namespace
}  // namespace nuvex::oauth
