#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/loopback_server.hpp"

namespace nuvex::net {
namespace {

using namespace std::chrono_literals;
using fakes::LoopbackServer;

// Long enough never to fire on a working client; it turns a hang into a failure.
constexpr auto kSafety = 30s;

template <class T>
HttpError http_error_of(const base::Result<T>& r) {
  if (r) {
    ADD_FAILURE() << "expected an error";
    return {};
  }
  const auto* e = r.error().template find<HttpError>();
  if (!e) {
    ADD_FAILURE() << "no HttpError in: " << r.error().full_message();
    return {};
  }
  return *e;
}

std::string echo_of(const httplib::Request& req) {
  return fmt::format("{} [{}] [{}]", req.method, req.get_header_value("Content-Type"), req.body);
}

void echo(const httplib::Request& req, httplib::Response& res) { res.set_content(echo_of(req), "text/plain"); }

TEST(HttpClient, RoundTripsMethodHeadersAndBody) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken&) {
    const auto handler = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_content(fmt::format("{} probe={}", echo_of(req), req.get_header_value("X-Probe")), "text/plain");
    };
    s.Get("/echo", handler);
    s.Post("/echo", handler);
    s.Put("/echo", handler);
    s.Patch("/echo", handler);
    s.Delete("/echo", handler);
  });
  HttpClient client;

  struct Case {
    std::string method;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"GET", ""}, {"POST", R"({"a":1})"}, {"PUT", "x"}, {"PATCH", std::string("y\0z", 3)},
                                         {"DELETE", ""}}) {
    SCOPED_TRACE(c.method);
    auto r = client.send({.method = c.method,
                          .url = server.url("/echo"),
                          .headers = {{"X-Probe", "p"}, {"Content-Type", "application/json"}},
                          .body = c.body});
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->header("x-REPLY"), "yes");
    EXPECT_EQ(r->header("X-Absent"), std::nullopt);
    EXPECT_EQ(r->body, fmt::format("{} [application/json] [{}] probe=p", c.method, c.body));
    EXPECT_EQ(r->url, server.url("/echo"));
  }
}

TEST(HttpClient, NonSuccessStatusIsAResponseThatErrorForStatusTurnsIntoAnError) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    s.Get("/fine", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  });
  HttpClient client;

  auto missing = client.send({.url = server.url("/missing")});
  ASSERT_TRUE(missing) << missing.error().full_message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
  const auto e = http_error_of(error_for_status(*missing));
  EXPECT_EQ(e.kind, HttpError::Kind::Status);
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.url, server.url("/missing"));

  auto fine = client.send({.url = server.url("/fine")});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(error_for_status(*fine));
}

TEST(HttpClient, StreamedLinesArriveAsTheServerSendsThem) {
  base::CancellationToken release;
  LoopbackServer server([&release](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/lines", [&release, stopping](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&release, stopping](std::size_t, httplib::DataSink& sink) {
        sink.write("first\n", 6);
        fakes::wait_either(release, stopping);
        sink.write("second\r\nta", 10);
        sink.write("il", 2);
        sink.done();
        return true;
      });
    });
  });
  HttpClient client;

  auto r = client.send_streaming({.url = server.url("/lines"), .timeout = kSafety});
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/plain");
  auto lines = std::move(*r).lines();

  // The server holds the rest back until this line has been read.
  auto first = lines.next();
  ASSERT_TRUE(first && *first) << (first ? first->error().full_message() : "ended");
  EXPECT_EQ(**first, "first");
  release.cancel();

  std::vector<std::string> rest;
  while (auto line = lines.next()) {
    ASSERT_TRUE(*line) << line->error().full_message();
    rest.push_back(**line);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"second", "tail"}));
}

TEST(HttpClient, LinesSplitOnLfAndCrLfAcrossChunksAndPassErrorsThrough) {
  using Chunks = std::vector<base::Result<std::string>>;
  const auto lines_of = [](Chunks chunks) {
    StreamingResponse r{.body = base::Stream<base::Result<std::string>>::from_vector(std::move(chunks))};
    auto lines = std::move(r).lines();
    std::vector<std::string> out;
    while (auto line = lines.next()) out.push_back(*line ? **line : "error: " + line->error().message());
    return out;
  };

  EXPECT_EQ(lines_of({"a\r", "\nb", "c\n\n", "", "tail"}), (std::vector<std::string>{"a", "bc", "", "tail"}));
  EXPECT_EQ(lines_of({"x\n", "y\n"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(lines_of({"x\ny", std::unexpected(base::Error("broken")), "z\n"}),
            (std::vector<std::string>{"x", "error: broken"}));
}

TEST(HttpClient, CancelUnblocksAStalledStreamedRead) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/stall", [stopping](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [stopping](std::size_t, httplib::DataSink& sink) {
        sink.write("first\n", 6);
        stopping.wait();
        return false;
      });
    });
  });
  HttpClient client;
  base::CancellationToken request_token;

  auto r = client.send_streaming({.url = server.url("/stall")}, request_token);
  ASSERT_TRUE(r) << r.error().full_message();
  auto& body = r->body;
  auto first = body.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first\n");

  // Cancelling the reader's own token only interrupts that read.
  base::CancellationToken read_token;
  std::jthread interrupt([read_token] {
    std::this_thread::sleep_for(20ms);
    read_token.cancel();
  });
  EXPECT_FALSE(body.next(read_token).has_value());

  std::jthread cancel([request_token] {
    std::this_thread::sleep_for(20ms);
    request_token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto item = body.next();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().message(), "request cancelled");
  EXPECT_FALSE(body.next().has_value());
}

TEST(HttpClient, CancelUnblocksAWaitForTheResponseHead) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/hang", [stopping](const httplib::Request&, httplib::Response&) { stopping.wait(); });
  });
  HttpClient client;
  base::CancellationToken token;
  std::jthread cancel([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });

  auto r = client.send({.url = server.url("/hang"), .timeout = kSafety}, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request cancelled");
}

TEST(HttpClient, DroppingTheStreamClosesTheConnection) {
  base::CancellationToken disconnected;
  LoopbackServer server([&disconnected](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/endless", [&disconnected, stopping](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&disconnected, stopping](std::size_t, httplib::DataSink& sink) {
        while (!stopping.is_cancelled()) {
          if (!sink.write("tick\n", 5)) {
            disconnected.cancel();
            return false;
          }
          base::sleep_for(5ms, stopping);
        }
        return false;
      });
    });
  });
  HttpClient client;
  {
    auto r = client.send_streaming({.url = server.url("/endless")});
    ASSERT_TRUE(r) << r.error().full_message();
    auto chunk = r->body.next();
    ASSERT_TRUE(chunk && *chunk);
  }
  EXPECT_TRUE(disconnected.wait_for(kSafety));
}

// A body read whole is held only up to its bound: an endless chunked reply
// and a declared length past it both fail as body errors, and the caller may
// raise the bound for a larger body.
TEST(HttpClient, WholeBodiesAreHeldOnlyUpToTheirBound) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/endless", [stopping](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [stopping](std::size_t, httplib::DataSink& sink) {
        const std::string piece(64 * 1024, 'x');
        while (!stopping.is_cancelled())
          if (!sink.write(piece.data(), piece.size())) return false;
        return false;
      });
    });
    s.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 << 20, 'y'), "application/json");
    });
  });
  HttpClient client;

  const auto endless = http_error_of(client.send({.url = server.url("/endless"), .timeout = kSafety}));
  EXPECT_EQ(endless.kind, HttpError::Kind::Body);
  EXPECT_FALSE(endless.timeout);
  EXPECT_EQ(endless.message, fmt::format("error reading response body from {}: longer than {} bytes",
                                         server.url("/endless"), kDefaultMaxBodyBytes));

  const auto declared =
      http_error_of(client.send({.url = server.url("/declared"), .timeout = kSafety, .max_body_bytes = 1 << 20}));
  EXPECT_EQ(declared.kind, HttpError::Kind::Body);
  EXPECT_NE(declared.message.find("longer than 1048576 bytes"), std::string::npos) << declared.message;

  auto raised = client.send({.url = server.url("/declared"), .timeout = kSafety, .max_body_bytes = 4 << 20});
  ASSERT_TRUE(raised) << raised.error().full_message();
  EXPECT_EQ(raised->body.size(), std::size_t{3} << 20);
}

// A server that sends a byte now and then passes any read time-out; the
// client's bound of whole exchanges still ends the request, a request's own
// time-out taking its place.
TEST(HttpClient, AClientBoundOfWholeExchangesEndsATrickle) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/trickle", [stopping](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100000, "application/json", [stopping](std::size_t, std::size_t, httplib::DataSink& sink) {
        if (stopping.wait_for(100ms)) return false;
        return sink.write("{", 1);
      });
    });
  });
  HttpClient client({.read_timeout = 5s, .request_timeout = 1s});

  const auto e = http_error_of(client.send({.url = server.url("/trickle")}));
  EXPECT_EQ(e.kind, HttpError::Kind::Body) << e.message;
  EXPECT_TRUE(e.timeout);
  EXPECT_FALSE(e.silent_for) << "not a silence: " << e.message;

  const auto started = std::chrono::steady_clock::now();
  const auto own = http_error_of(client.send({.url = server.url("/trickle"), .timeout = 1500ms}));
  EXPECT_TRUE(own.timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "the request's own bound counts";
}

TEST(HttpClient, TimeoutIsAnHttpErrorMarkedTimeout) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken& stopping) {
    s.Get("/hang", [stopping](const httplib::Request&, httplib::Response&) { stopping.wait(); });
  });
  HttpClient client;

  const auto e = http_error_of(client.send({.url = server.url("/hang"), .timeout = 200ms}));
  EXPECT_EQ(e.kind, HttpError::Kind::Request);
  EXPECT_TRUE(e.timeout);
  EXPECT_FALSE(e.connect);
  EXPECT_EQ(e.url, server.url("/hang"));
}

TEST(HttpClient, RefusedConnectionIsAnHttpErrorMarkedConnect) {
  // A bound socket that does not listen refuses connections, and holds the
  // port so nothing else takes it meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto url = fmt::format("http://user:s3cret@127.0.0.1:{}/v1?key=APIKEY#f", ntohs(addr.sin_port));

  const auto result = HttpClient().send({.url = url});
  const auto e = http_error_of(result);
  ::close(fd);
  EXPECT_EQ(e.kind, HttpError::Kind::Request);
  EXPECT_TRUE(e.connect);
  EXPECT_FALSE(e.timeout);
  EXPECT_EQ(e.url, url);
  // The error text never carries the URL's credentials or query.
  const std::string text = result.error().full_message();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("APIKEY"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("http://127.0.0.1:{}/v1", ntohs(addr.sin_port))), std::string::npos) << text;
}

TEST(HttpClient, RedirectsKeepCredentialsWithinTheOriginAndDropThemAcross) {
  const auto show = [](const httplib::Request& req, httplib::Response& res) {
    std::string seen;
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key", "X-Auth-Token",
                             "Ocp-Apim-Subscription-Key", "X-Client-Secret", "X-Other"})
      if (req.has_header(name)) seen += fmt::format("{};", name);
    res.set_content(seen, "text/plain");
  };
  LoopbackServer other([&](httplib::Server& s, const base::CancellationToken&) { s.Get("/show", show); });
  LoopbackServer server([&](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/show", show);
    s.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/show"); });
    s.Get("/cross", [&other](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url("/show"), 307);
    });
  });
  HttpClient client;
  const Headers headers = {{"Authorization", "Bearer secret"}, {"Proxy-Authorization", "Basic x"},
                           {"Cookie", "s=1"},                  {"X-Api-Key", "k"},
                           {"X-Auth-Token", "t"},              {"Ocp-Apim-Subscription-Key", "s"},
                           {"X-Client-Secret", "c"},           {"X-Other", "o"}};

  auto same = client.send({.url = server.url("/same"), .headers = headers});
  ASSERT_TRUE(same) << same.error().full_message();
  EXPECT_EQ(same->body,
            "Authorization;Proxy-Authorization;Cookie;X-Api-Key;X-Auth-Token;Ocp-Apim-Subscription-Key;"
            "X-Client-Secret;X-Other;");
  EXPECT_EQ(same->url, server.url("/show"));

  auto cross = client.send({.url = server.url("/cross"), .headers = headers});
  ASSERT_TRUE(cross) << cross.error().full_message();
  EXPECT_EQ(cross->body, "X-Other;");
  EXPECT_EQ(cross->url, other.url("/show"));
}

TEST(HttpClient, RedirectStatusDecidesWhetherMethodAndBodySurvive) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken&) {
    const auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/echo", std::stoi(req.matches[1]));
    };
    s.Post(R"(/r(\d+))", redirect);
    s.Put(R"(/r(\d+))", redirect);
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
  });
  HttpClient client;

  struct Case {
    std::string method;
    int status;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"POST", 301, "GET [] []"},
                                         {"POST", 302, "GET [] []"},
                                         {"POST", 303, "GET [] []"},
                                         {"PUT", 303, "GET [] []"},
                                         {"PUT", 302, "PUT [text/plain] [data]"},
                                         {"POST", 307, "POST [text/plain] [data]"},
                                         {"PUT", 308, "PUT [text/plain] [data]"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.status));
    auto r = client.send({.method = c.method,
                          .url = server.url(fmt::format("/r{}", c.status)),
                          .headers = {{"Content-Type", "text/plain"}},
                          .body = "data"});
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.expected);
  }
}

TEST(HttpClient, RedirectChainsAreBoundedAndCanBeLeftUnfollowed) {
  std::atomic<int> hits = 0;
  LoopbackServer server([&hits](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/loop", [&hits](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_redirect("/loop");
    });
  });
  HttpClient client;

  auto r = client.send({.url = server.url("/loop"), .max_redirects = 3});
  const auto e = http_error_of(r);
  EXPECT_EQ(e.kind, HttpError::Kind::Redirect);
  EXPECT_EQ(r.error().message(), "too many redirects");
  EXPECT_EQ(hits, 4);

  auto unfollowed = client.send({.url = server.url("/loop"), .follow_redirects = false});
  ASSERT_TRUE(unfollowed) << unfollowed.error().full_message();
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->header("location"), "/loop");
  EXPECT_EQ(hits, 5);
}

TEST(HttpClient, ProxyFromTheEnvironmentIsUsedExceptForLoopback) {
  LoopbackServer proxy([](httplib::Server& s, const base::CancellationToken&) {
    s.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("proxied " + req.target, "text/plain");
    });
  });
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  struct EnvProxy {
    explicit EnvProxy(const std::string& url) { ::setenv("http_proxy", url.c_str(), 1); }
    ~EnvProxy() { ::unsetenv("http_proxy"); }
  } env_proxy(proxy.origin());
  HttpClient client;

  // The proxy answers for the name itself, so nothing is looked up or sent
  // beyond loopback.
  auto far = client.send({.url = "http://nuvex-test.invalid/x"});
  ASSERT_TRUE(far) << far.error().full_message();
  EXPECT_EQ(far->body, "proxied http://nuvex-test.invalid/x");

  auto near = client.send({.url = server.url("/direct")});
  ASSERT_TRUE(near) << near.error().full_message();
  EXPECT_EQ(near->body, "direct");
}

TEST(HttpClient, HeaderTextThatWouldRewriteTheRequestIsABuilderError) {
  HttpClient client;
  for (const auto& headers : std::vector<Headers>{{{"X-A", "v\r\nInjected: 1"}}, {{"Bad Name", "v"}}}) {
    const auto e = http_error_of(client.send({.url = "http://127.0.0.1:9/", .headers = headers}));
    EXPECT_EQ(e.kind, HttpError::Kind::Builder);
  }
  EXPECT_EQ(http_error_of(client.send({.method = "GET /x", .url = "http://127.0.0.1:9/"})).kind,
            HttpError::Kind::Builder);
}

TEST(HttpClient, CallerChosenHeadersAndMethodSurviveOnlyWhereAsked) {
  std::vector<std::pair<std::string, std::string>> landed;  // method, X-Chosen header
  std::mutex mu;
  LoopbackServer target([&](httplib::Server& s, const base::CancellationToken&) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      landed.emplace_back(req.method + " " + req.body, req.get_header_value("X-Chosen"));
      res.set_content("ok", "text/plain");
    };
    s.Get("/t", record);
    s.Post("/t", record);
  });
  LoopbackServer origin([&](httplib::Server& s, const base::CancellationToken&) {
    s.Post("/r", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target.url("/t"), 302); });
  });
  HttpClient client;
  HttpRequest plain{.method = "POST", .url = origin.url("/r"), .headers = {{"X-Chosen", "c"}}, .body = "b"};
  HttpRequest bound = plain;
  bound.origin_bound_headers = {"x-chosen"};
  bound.keep_method_on_redirect = true;
  ASSERT_TRUE(client.send(plain).has_value());
  ASSERT_TRUE(client.send(bound).has_value());
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[0], (std::pair<std::string, std::string>{"GET ", "c"}));
  EXPECT_EQ(landed[1], (std::pair<std::string, std::string>{"POST b", ""}));
}

TEST(HttpClient, RedirectRuleSeesTheChainAndItsRefusalEndsTheRequest) {
  LoopbackServer server([](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/(\\d)", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("end", "text/plain");
      res.set_redirect(fmt::format("/{}", n - 1), 302);
    });
  });
  std::vector<std::vector<std::string>> chains;
  HttpClient client({.redirect_rule = [&](const std::string& target, const std::vector<std::string>& chain)
                         -> std::optional<std::string> {
    chains.push_back(chain);
    if (target.ends_with("/0")) return "no zero";
    return std::nullopt;
  }});
  auto r = client.send({.url = server.url("/2")});
  EXPECT_EQ(http_error_of(r).kind, HttpError::Kind::Redirect);
  EXPECT_EQ(r.error().message(), "no zero");
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[1], (std::vector<std::string>{server.url("/2"), server.url("/1")}));
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttpBeforeConnecting) {
  std::atomic<int> hits = 0;
  LoopbackServer server([&](httplib::Server& s, const base::CancellationToken&) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("x", "text/plain");
    });
  });
  HttpClient client({.https_only = true});
  EXPECT_EQ(http_error_of(client.send({.url = server.url("/")})).kind, HttpError::Kind::Builder);
  EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace nuvex::net
