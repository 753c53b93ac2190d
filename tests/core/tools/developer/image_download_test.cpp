#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/base64.hpp"
#include "core/tools/developer/download_policy.hpp"
#include "core/tools/developer/image.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/scoped_env.hpp"
#include "image_fixtures.hpp"

namespace nuvex::tools::developer {
namespace {

namespace images = test_images;

std::string text_of(const mcp::CallToolResult& result) { return std::get<mcp::TextContent>(result.content.at(0)).text; }

std::string refusal(const std::string& address) {
  return "Error: failed to download image: refusing to connect to " + address +
         " (loopback, link-local and unspecified addresses are not fetched)";
}

// Admits 127.0.0.1, where the test server listens, and judges every other
// address as downloads do.
std::optional<std::string> admit_test_server(const std::string& address) {
  if (address == "127.0.0.1") return std::nullopt;
  return refuse_local_address(address);
}

class ImageDownloadTest : public ::testing::Test {
 protected:
  ImageDownloadTest()
      : server_([this](httplib::Server& s, const base::CancellationToken& stopping) {
          s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            ++requests_;
            std::lock_guard lock(mu_);
            user_agent_ = req.get_header_value("User-Agent");
            return httplib::Server::HandlerResponse::Unhandled;
          });
          s.Get("/a.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(images::png(12, 10), "application/octet-stream");
          });
          s.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            res.set_redirect(left == 0 ? "/a.png" : "/hops/" + std::to_string(left - 1), 302);
          });
          s.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(fmt::format("http://127.0.0.2:{}/a.png", server_.port()), 302);
          });
          s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
          // Declares 30 million bytes and never sends them: only a client
          // that refuses before reading the body returns.
          s.Get("/declared-huge", [stopping](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(30000000, "image/png", [stopping](std::size_t, std::size_t, httplib::DataSink&) {
              stopping.wait();
              return false;
            });
          });
          // Sends 1 MiB pieces without a declared length until the client
          // goes away.
          s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("image/png", [this](std::size_t, httplib::DataSink& sink) {
              static const std::string piece = images::png(4, 4) + std::string(1 << 20, '\0');
              if (!sink.write(piece.data(), piece.size())) return false;
              sent_ += piece.size();
              return sent_ < 200u * 1024 * 1024;  // a bound for a client that never stops
            });
          });
        }) {}

  mcp::CallToolResult read(const ImageTool& tool, const std::string& url) {
    return tool.image_read_with_cwd({.source = url, .crop = std::nullopt}, std::nullopt);
  }

  // A proxy would be the address judged; these tests connect directly.
  nuvex::testing::ScopedEnv no_http_proxy_{"http_proxy", nullptr};
  nuvex::testing::ScopedEnv no_https_proxy_{"https_proxy", nullptr};
  nuvex::testing::ScopedEnv no_all_proxy_{"all_proxy", nullptr};
  nuvex::testing::ScopedEnv no_http_proxy_upper_{"HTTP_PROXY", nullptr};
  nuvex::testing::ScopedEnv no_https_proxy_upper_{"HTTPS_PROXY", nullptr};
  nuvex::testing::ScopedEnv no_all_proxy_upper_{"ALL_PROXY", nullptr};
  std::mutex mu_;
  std::string user_agent_;
  std::atomic<int> requests_ = 0;
  std::atomic<std::size_t> sent_ = 0;
  fakes::LoopbackServer server_;
  ImageTool loopback_tool_{admit_test_server};
  ImageTool default_tool_;
};

TEST_F(ImageDownloadTest, DownloadsWithOurUserAgentAndRedirects) {
  const std::string png = images::png(12, 10);
  for (const std::string path : {"/a.png", "/hops/4"}) {  // /hops/4 is five redirects
    const auto result = read(loopback_tool_, server_.url(path));
    ASSERT_EQ(result.is_error, std::optional<bool>(false)) << text_of(result);
    EXPECT_EQ(text_of(result),
              fmt::format("Loaded image from {} ({} bytes, image/png, 12x10).", server_.url(path), png.size()));
    EXPECT_EQ(std::get<mcp::ImageContent>(result.content[1]).data, base::base64_encode(png));
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(user_agent_, "nuvex/1.54.0 (+https://example.invalid/nuvex)");
}

TEST_F(ImageDownloadTest, SixthRedirectIsRefused) {
  EXPECT_EQ(text_of(read(loopback_tool_, server_.url("/hops/5"))),
            "Error: failed to download image: too many redirects");
}

TEST_F(ImageDownloadTest, ErrorStatusNamesTheClientsText) {
  const auto result = read(loopback_tool_, server_.url("/missing"));
  EXPECT_EQ(result.is_error, std::optional<bool>(true));
  EXPECT_EQ(text_of(result), fmt::format("Error: failed to download image: HTTP status client error (404) for url ({})",
                                         server_.url("/missing")));
}

TEST_F(ImageDownloadTest, SizeLimitHoldsBeforeAndWhileReading) {
  EXPECT_EQ(text_of(read(loopback_tool_, server_.url("/declared-huge"))),
            "Error: image is too large: 30000000 bytes exceeds 20971520 byte limit");

  const std::string endless = text_of(read(loopback_tool_, server_.url("/endless")));
  ASSERT_TRUE(endless.starts_with("Error: image is too large: ")) << endless;
  const auto total = std::stoull(endless.substr(std::string("Error: image is too large: ").size()));
  EXPECT_GT(total, kMaxImageBytes);
  EXPECT_LE(total, kMaxImageBytes + 2 * (1u << 20) + 1024);  // stopped within a piece or two of the limit
}

TEST_F(ImageDownloadTest, LocalDestinationsAreRefusedBeforeConnecting) {
  const int port = server_.port();
  const std::pair<std::string, std::string> cases[] = {
      {server_.url("/a.png"), "127.0.0.1"},
      {fmt::format("http://127.8.9.10:{}/a.png", port), "127.8.9.10"},
      {fmt::format("http://[::1]:{}/a.png", port), "::1"},
      {fmt::format("http://[::ffff:127.0.0.1]:{}/a.png", port), "::ffff:127.0.0.1"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {fmt::format("http://0.0.0.0:{}/a.png", port), "0.0.0.0"},
      {fmt::format("https://[::]:{}/a.png", port), "::"},
  };
  for (const auto& [url, address] : cases) EXPECT_EQ(text_of(read(default_tool_, url)), refusal(address)) << url;
  // A name is judged by what it resolves to.
  const std::string by_name = text_of(read(default_tool_, fmt::format("http://localhost:{}/a.png", port)));
  EXPECT_TRUE(by_name == refusal("127.0.0.1") || by_name == refusal("::1")) << by_name;
  EXPECT_EQ(requests_, 0);
}

TEST_F(ImageDownloadTest, EveryRedirectHopIsJudged) {
  EXPECT_EQ(text_of(read(loopback_tool_, server_.url("/elsewhere"))), refusal("127.0.0.2"));
  EXPECT_EQ(requests_, 1);  // the first hop only
}

TEST(DownloadPolicyTest, RefusesLoopbackLinkLocalAndUnspecifiedAddresses) {
  for (const std::string address :
       {"127.0.0.1", "127.255.255.254", "169.254.0.1", "169.254.169.254", "0.0.0.0", "::1", "::", "fe80::1",
        "febf:ffff::1", "::ffff:127.0.0.1", "::ffff:169.254.169.254", "::ffff:0.0.0.0", "localhost", "", "1.2.3"})
    EXPECT_EQ(refuse_local_address(address),
              "refusing to connect to " + address + " (loopback, link-local and unspecified addresses are not fetched)")
        << address;
  for (const std::string address :
       {"8.8.8.8", "126.255.255.255", "128.0.0.1", "169.253.255.255", "169.255.0.1", "0.0.0.1", "10.0.0.1", "::2",
        "2001:db8::1", "fec0::1", "fe7f::1", "::ffff:8.8.8.8"})
    EXPECT_EQ(refuse_local_address(address), std::nullopt) << address;
}

}  // namespace
}  // namespace nuvex::tools::developer
