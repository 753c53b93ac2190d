#pragma once

// A loopback HTTP server that records every request it receives and answers
// each one from a handler the test gives.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/loopback_server.hpp"

namespace nuvex::fakes {

struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  httplib::Params params;
  std::string body;
  // The body read as JSON; discarded when it is not JSON.
  base::Json json;

  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, const base::CancellationToken&)>;

  explicit RecordingServer(Handler handler)
      : handler_(std::move(handler)), server_([this](httplib::Server& s, const base::CancellationToken& stopping) {
          auto record = [this, stopping](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard lk(mu_);
              seen_.push_back({req.method, req.path, req.headers, req.params, req.body,
                               base::Json::parse(req.body, nullptr, false)});
            }
            handler_(req, res, stopping);
          };
          s.Get(".*", record);
          s.Post(".*", record);
          s.Delete(".*", record);
        }) {}

  std::vector<SeenRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string origin() const { return server_.origin(); }
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  Handler handler_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;
};

}  // namespace nuvex::fakes
