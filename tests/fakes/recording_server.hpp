#pragma once

// A loopback HTTP (or HTTPS) server that records every request it receives and
// answers each one from a handler the test gives.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/test_pki.hpp"

namespace nuvex::fakes {

struct SeenRequest {
  std::string method;
  std::string path;  // percent-decoded
  httplib::Headers headers;
  httplib::Params params;
  std::string body;
  // The body read as JSON; discarded when it is not JSON.
  base::Json json;
  // Path and query as the request line sent them, still percent-encoded.
  std::string target;

  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const base::CancellationToken&)>;

  explicit RecordingServer(Handler handler)
      : handler_(std::move(handler)), server_(std::make_unique<LoopbackServer>(routes())) {}
  // Over TLS with the server certificate of `pki`.
  RecordingServer(Handler handler, const TestPki& pki)
      : handler_(std::move(handler)),
        server_(std::make_unique<LoopbackServer>(
            std::make_unique<httplib::SSLServer>(pki.file("server.pem").c_str(), pki.file("server.key").c_str()),
            "https", routes())) {}

  std::vector<SeenRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string origin() const { return server_->origin(); }
  std::string url(std::string_view path) const { return server_->url(path); }

 private:
  LoopbackServer::Routes routes() {
    return [this](httplib::Server& s, const base::CancellationToken& stopping) {
      auto record = [this, stopping](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lk(mu_);
          seen_.push_back(
              {req.method, req.path, req.headers, req.params, req.body, base::Json::parse(req.body, nullptr, false),
               req.target});
        }
        handler_(req, res, stopping);
      };
      s.Get(".*", record);
      s.Post(".*", record);
      s.Put(".*", record);
      s.Delete(".*", record);
    };
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  // Last, so the server stops before what its handlers use goes.
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace nuvex::fakes
