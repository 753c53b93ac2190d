#pragma once

// A loopback stand-in for the analytics capture endpoint: records every
// request and answers `POST /capture/` with a status of the test's choosing,
// or not at all until the server stops ("hang").

#include <atomic>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

class CaptureServer {
 public:
  CaptureServer()
      : server_([this](const httplib::Request&, httplib::Response& res, const base::CancellationToken& stopping) {
          if (hang_.load()) stopping.wait();
          res.status = status_.load();
          res.set_content(R"({"status":"Ok"})", "application/json");
        }) {}

  // The value for NUVEX_POSTHOG_HOST.
  std::string host() const { return server_.origin(); }
  void answer_with(int status) { status_ = status; }
  void hang() { hang_ = true; }

  std::vector<SeenRequest> seen() { return server_.seen(); }
  // The bodies of the capture requests, in arrival order.
  std::vector<base::Json> events() {
    std::vector<base::Json> out;
    for (const auto& request : server_.seen())
      if (request.method == "POST" && request.path == "/capture/") out.push_back(request.json);
    return out;
  }

 private:
  std::atomic<int> status_{200};
  std::atomic<bool> hang_{false};
  RecordingServer server_;
};

}  // namespace nuvex::fakes
