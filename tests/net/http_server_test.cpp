#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/test_pki.hpp"
#include "net/http_client.hpp"

namespace nuvex::net {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

HttpServer start_or_die(HttpServerOptions options) {
  auto server = HttpServer::start(std::move(options));
  if (!server) throw std::runtime_error(server.error().full_message());
  return std::move(*server);
}

std::string url(const HttpServer& server, std::string_view path, std::string_view scheme = "http") {
  return fmt::format("{}://127.0.0.1:{}{}", scheme, server.port(), path);
}

HttpResponse send(const HttpRequest& request, const HttpClient& client = HttpClient{}) {
  auto response = client.send(request);
  if (!response) throw std::runtime_error(response.error().full_message());
  return std::move(*response);
}

// What the handler saw, as text.
void describe(ServerRequest& request, Responder responder) {
  responder.respond(ServerResponse::text(
      200, fmt::format("{} {} q={} peer={} key={} body={}", request.method, request.path, request.query,
                       request.peer_address, request.header("x-key").value_or("-"), request.body.size())));
}

TEST(HttpServer, RoutesFiltersAndHeadFollowTheRequestLine) {
  // The outer filter refuses requests without a key and tags every answer
  // of the rest of the chain; the inner one rewrites a request header.
  RequestFilter require_key = [](ServerRequest& request, Responder responder, const RequestHandler& next) {
    if (!request.header("X-Key")) return void(responder.respond(ServerResponse::empty(401)));
    next(request, responder.with_edit([](ServerResponse& r) { r.headers.emplace_back("X-Filtered", "yes"); }));
  };
  RequestFilter rewrite = [](ServerRequest& request, Responder responder, const RequestHandler& next) {
    request.set_header("x-key", "rewritten");
    next(request, std::move(responder));
  };
  auto server =
      start_or_die({.routes = {
                        {.method = "GET", .path = "/echo", .handler = describe},
                        {.method = "POST", .path = "/echo", .handler = describe},
                        {.method = "*", .path = "/guarded", .handler = describe, .filters = {require_key, rewrite}},
                    }});

  struct Case {
    std::string method, path;
    Headers headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/echo?a=1&b", {}, 200, "GET /echo q=a=1&b peer=127.0.0.1 key=- body=0"},
      {"POST", "/echo", {}, 200, "POST /echo q= peer=127.0.0.1 key=- body=4"},
      {"HEAD", "/echo", {}, 200, ""},
      {"DELETE", "/echo", {}, 405, ""},
      {"GET", "/missing", {}, 404, ""},
      {"GET", "/guarded", {}, 401, ""},
      {"OPTIONS", "/guarded", {{"X-Key", "K"}}, 200, "OPTIONS /guarded q= peer=127.0.0.1 key=rewritten body=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto response = send({.method = c.method,
                          .url = url(server, c.path),
                          .headers = c.headers,
                          .body = c.method == "POST" ? "data" : ""});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (c.path == "/guarded") {
      EXPECT_EQ(response.header("x-filtered").has_value(), c.status == 200);
    }
  }
  auto head = send({.method = "HEAD", .url = url(server, "/echo")});
  // What the GET answer's length would be.
  EXPECT_EQ(head.header("content-length").value_or(""),
            std::to_string(std::string_view("HEAD /echo q= peer=127.0.0.1 key=- body=0").size()));
  auto wrong_method = send({.method = "DELETE", .url = url(server, "/echo")});
  EXPECT_EQ(wrong_method.header("allow").value_or(""), "GET, POST");
}

TEST(HttpServer, BodiesUpToTheLimitPassAndLargerOnesGet413) {
  auto server = start_or_die({.routes = {{.method = "POST", .path = "/", .handler = describe}}});
  const std::size_t limit = std::size_t{16} << 20;
  auto at_limit = send({.method = "POST", .url = url(server, "/"), .body = std::string(limit, 'x')});
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_TRUE(at_limit.body.ends_with(fmt::format("body={}", limit)));
  auto over = send({.method = "POST", .url = url(server, "/"), .body = std::string(limit + 1, 'x')});
  EXPECT_EQ(over.status, 413);
  // A chunked body carries no length up front: the limit still holds.
  auto chunked = send({.method = "POST",
                       .url = url(server, "/"),
                       .headers = {{"Transfer-Encoding", "chunked"}},
                       .body = std::string(limit + 1, 'x')});
  EXPECT_EQ(chunked.status, 413);
  // The server still serves after refusing.
  EXPECT_EQ(send({.method = "POST", .url = url(server, "/"), .body = "ok"}).status, 200);
}

TEST(HttpServer, AnswersMayComeLaterFromAnotherThreadAndADroppedResponderIs500) {
  std::vector<std::thread> workers;
  auto server =
      start_or_die({.routes = {{.method = "GET",
                                .path = "/later",
                                .handler =
                                    [&](ServerRequest&, Responder responder) {
                                      workers.emplace_back([responder] {
                                        std::this_thread::sleep_for(50ms);
                                        responder.respond(ServerResponse::text(202, "late"));
                                        EXPECT_FALSE(responder.respond(ServerResponse::text(200, "again")));
                                      });
                                    }},
                               {.method = "GET", .path = "/dropped", .handler = [](ServerRequest&, Responder) {}},
                               {.method = "GET", .path = "/throws", .handler = [](ServerRequest&, Responder) {
                                  throw std::runtime_error("boom");
                                }}}});
  auto later = send({.url = url(server, "/later")});
  EXPECT_EQ(later.status, 202);
  EXPECT_EQ(later.body, "late");
  EXPECT_EQ(send({.url = url(server, "/dropped")}).status, 500);
  EXPECT_EQ(send({.url = url(server, "/throws")}).status, 500);
  for (auto& worker : workers) worker.join();
}

TEST(HttpServer, EventStreamsCarryEventsUntilEitherSideEnds) {
  std::promise<std::shared_ptr<EventStream>> opened;
  std::promise<void> closed;
  auto server =
      start_or_die({.routes = {{.method = "GET", .path = "/events", .handler = [&](ServerRequest&, Responder r) {
                                  auto stream = EventStream::create();
                                  stream->send_event("queued before the head");
                                  stream->on_close([&] { closed.set_value(); });
                                  ServerResponse response;
                                  response.event_stream = stream;
                                  r.respond(std::move(response));
                                  opened.set_value(stream);
                                }}}});
  HttpClient client;
  auto response = client.send_streaming({.url = url(server, "/events")});
  ASSERT_TRUE(response) << response.error().full_message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("content-type").value_or(""), "text/event-stream");
  auto stream = opened.get_future().get();
  auto lines = std::move(*response).lines();
  auto next_line = [&] {
    auto line = lines.next();
    return line && *line ? **line : std::string("<end>");
  };
  EXPECT_EQ(next_line(), "data: queued before the head");
  EXPECT_EQ(next_line(), "");
  stream->send_event("two\nlines");
  EXPECT_EQ(next_line(), "data: two");
  EXPECT_EQ(next_line(), "data: lines");
  EXPECT_EQ(next_line(), "");
  stream->close();
  EXPECT_EQ(next_line(), "<end>");
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stream->send_event("after"));

  // The client going away ends the stream on the server's side.
  std::promise<std::shared_ptr<EventStream>> reopened;
  opened = std::move(reopened);
  closed = {};
  std::shared_ptr<EventStream> second;
  {
    auto gone = client.send_streaming({.url = url(server, "/events")});
    ASSERT_TRUE(gone);
    second = opened.get_future().get();
  }
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(second->is_open());
}

namespace beast = boost::beast;
namespace asio = boost::asio;

struct WsClient {
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws{io};
  beast::websocket::response_type response;

  explicit WsClient(std::uint16_t port, std::string_view path = "/ws") {
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake(response, "127.0.0.1", std::string(path));
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
};

TEST(HttpServer, WebSocketUpgradeCarriesHeadersAndTextFramesBothWays) {
  std::vector<std::thread> echoes;
  auto server = start_or_die({.routes = {{.method = "GET", .path = "/ws", .handler = [&](ServerRequest&, Responder r) {
                                            ServerResponse response;
                                            response.headers.emplace_back("X-Connection", "c-1");
                                            response.websocket = [&](std::shared_ptr<WebSocket> socket) {
                                              echoes.emplace_back([socket] {
                                                while (auto text = socket->receive()) {
                                                  if (*text == "bye") return socket->close();
                                                  socket->send_text("echo:" + *text);
                                                }
                                              });
                                            };
                                            r.respond(std::move(response));
                                          }}}});
  WsClient client(server.port());
  EXPECT_EQ(client.response.result_int(), 101);
  EXPECT_EQ(client.response["X-Connection"], "c-1");
  client.ws.text(true);
  client.ws.write(asio::buffer(std::string("one")));
  client.ws.binary(true);
  client.ws.write(asio::buffer(std::string("skipped")));
  client.ws.text(true);
  client.ws.write(asio::buffer(std::string("two")));
  EXPECT_EQ(client.read(), "echo:one");
  EXPECT_EQ(client.read(), "echo:two");
  client.ws.write(asio::buffer(std::string("bye")));
  beast::error_code ec;
  beast::flat_buffer rest;
  client.ws.read(rest, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  for (auto& echo : echoes) echo.join();

  // Not an upgrade: the route's WebSocket answer becomes 400.
  EXPECT_EQ(send({.url = url(server, "/ws")}).status, 400);
}

// A server whose stream and socket each send `chunks` numbered events of
// 64 KiB from a thread of their own as fast as they are let, and tell how
// many went before a send failed.
struct Burst {
  static std::string chunk(int n) { return fmt::format("{:08}", n) + std::string(64 * 1024 - 8, 'x'); }

  explicit Burst(int chunks) : chunks(chunks) {
    auto sending = [this](std::promise<int>& done, auto send) {
      std::thread([this, &done, send] {
        int n = 0;
        while (n < this->chunks && send(chunk(n))) ++n;
        done.set_value(n);
      }).detach();
    };
    server = start_or_die(
        {.routes = {{.method = "GET",
                     .path = "/events",
                     .handler =
                         [this, sending](ServerRequest&, Responder r) {
                           auto stream = EventStream::create();
                           stream->on_close([this] { stream_closed.set_value(); });
                           ServerResponse response;
                           response.event_stream = stream;
                           r.respond(std::move(response));
                           sending(stream_sent, [stream](const std::string& c) { return stream->send_event(c); });
                         }},
                    {.method = "GET", .path = "/ws", .handler = [this, sending](ServerRequest&, Responder r) {
                       ServerResponse response;
                       response.websocket = [this, sending](std::shared_ptr<WebSocket> socket) {
                         sending(socket_sent, [socket](const std::string& c) { return socket->send_text(c); });
                       };
                       r.respond(std::move(response));
                     }}}});
  }

  int chunks;
  std::promise<int> stream_sent;
  std::promise<int> socket_sent;
  std::promise<void> stream_closed;
  std::optional<HttpServer> server;
};

// A client that asks for a stream or opens a socket and then reads nothing
// holds its sender back, and is let go once it took nothing for a while,
// instead of having everything sent to it held in memory.
TEST(HttpServer, AClientThatDoesNotReadHoldsItsSenderAndIsLetGo) {
  // 128 MiB: far past what is held for a client.
  Burst burst(2048);
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(silent, resolver.resolve("127.0.0.1", std::to_string(burst.server->port())));
  const std::string get = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(silent, asio::buffer(get));
  WsClient client(burst.server->port());

  auto stream_sent = burst.stream_sent.get_future();
  auto socket_sent = burst.socket_sent.get_future();
  ASSERT_EQ(stream_sent.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(socket_sent.wait_for(30s), std::future_status::ready);
  EXPECT_LT(stream_sent.get(), 2048);
  EXPECT_LT(socket_sent.get(), 2048);
  EXPECT_EQ(burst.stream_closed.get_future().wait_for(10s), std::future_status::ready);
}

// A burst of three times what is held for a client reaches a client that
// reads, in order, whether it reads as fast as it can or slowly.
TEST(HttpServer, AClientThatReadsGetsABurstFarPastWhatIsHeldForIt) {
  constexpr int kChunks = 768;  // 48 MiB
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "full speed");
    Burst burst(kChunks);
    // About 8 MiB/s when paced.
    auto pace = [&](int n) {
      if (paced && n % 64 == 63) std::this_thread::sleep_for(500ms);
    };
    std::thread stream_reader([&] {
      HttpClient client;
      auto response = client.send_streaming({.url = url(*burst.server, "/events")});
      ASSERT_TRUE(response) << response.error().full_message();
      auto lines = std::move(*response).lines();
      for (int n = 0; n < kChunks; ++n) {
        auto line = lines.next();
        ASSERT_TRUE(line && *line) << n;
        ASSERT_EQ(**line, "data: " + Burst::chunk(n)) << n;
        lines.next();
        pace(n);
      }
    });
    WsClient client(burst.server->port());
    for (int n = 0; n < kChunks; ++n) {
      ASSERT_EQ(client.read(), Burst::chunk(n)) << n;
      pace(n);
    }
    stream_reader.join();
    EXPECT_EQ(burst.socket_sent.get_future().get(), kChunks);
    EXPECT_EQ(burst.stream_sent.get_future().get(), kChunks);
  }
}

TEST(HttpServer, StopEndsStreamsAndSocketsAndFreesThePort) {
  std::shared_ptr<WebSocket> socket;
  std::promise<void> socket_open;
  auto server =
      start_or_die({.routes = {{.method = "GET",
                                .path = "/ws",
                                .handler =
                                    [&](ServerRequest&, Responder r) {
                                      ServerResponse response;
                                      response.websocket = [&](std::shared_ptr<WebSocket> s) {
                                        socket = s;
                                        socket_open.set_value();
                                      };
                                      r.respond(std::move(response));
                                    }},
                               {.method = "GET", .path = "/events", .handler = [](ServerRequest&, Responder r) {
                                  ServerResponse response;
                                  response.event_stream = EventStream::create();
                                  r.respond(std::move(response));
                                }}}});
  WsClient ws(server.port());
  socket_open.get_future().wait();
  HttpClient client;
  auto events = client.send_streaming({.url = url(server, "/events")});
  ASSERT_TRUE(events);
  const auto port = server.port();
  auto started = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(socket->receive());
  EXPECT_FALSE(socket->send_text("late"));
  auto lines = std::move(*events).lines();
  auto line = lines.next();
  EXPECT_TRUE(!line || !*line);
  beast::error_code ec;
  beast::flat_buffer rest;
  ws.ws.read(rest, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(HttpServer::start({.port = port}).has_value());
}

TEST(HttpServer, ServesTlsFromPemTextAndRefusesAKeyThatDoesNotLoad) {
  fakes::TestPki pki;
  ASSERT_TRUE(pki.made());
  ServerTls tls{read_text(pki.file("server.pem")), read_text(pki.file("server.key"))};
  auto server = start_or_die({.tls = tls, .routes = {{.method = "GET", .path = "/echo", .handler = describe}}});
  HttpClient client({.extra_roots_pem = read_text(pki.file("ca.pem"))});
  auto response = send({.url = url(server, "/echo", "https")}, client);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.starts_with("GET /echo"));
  // An untrusted client is refused at the handshake and the server goes on.
  EXPECT_FALSE(HttpClient{}.send({.url = url(server, "/echo", "https")}));
  EXPECT_EQ(send({.url = url(server, "/echo", "https")}, client).status, 200);

  for (const auto& bad : {ServerTls{tls.certificate_pem, "not a key"},
                          ServerTls{tls.certificate_pem, read_text(pki.file("client.key"))}}) {
    auto refused = HttpServer::start({.tls = bad});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("TLS"), std::string::npos) << refused.error().message();
  }
  EXPECT_FALSE(HttpServer::start({.address = "not an address"}));
}

}  // namespace
}  // namespace nuvex::net
