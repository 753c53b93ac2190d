#pragma once

// A loopback stand-in for the code host of `nuvex update`: release archives
// by tag, the attestation API (answers given in order, the last repeating)
// and bundle downloads, every request recorded with its path and headers.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "cli/commands/update/release.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

class CodeHost {
 public:
  static constexpr const char* kRepository = "nuvex-dev/nuvex";
  static constexpr const char* kIdentityHost = "https://github.com";
  static constexpr const char* kIssuer = "https://token.actions.githubusercontent.com";
  static constexpr const char* kArchive = "nuvex-x86_64-unknown-linux-gnu.tar.bz2";

  struct Answer {
    int status = 200;
    std::string body;
  };

  CodeHost()
      : server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stop) {
          handle(req, res, stop);
        }) {}

  // The settings of an update from this host, its hosts moved here as the
  // environment would move them.
  cli::update::ReleaseSettings settings(std::string trusted_root = {}) const {
    return {.release_host = server_.origin(),
            .api_host = server_.origin(),
            .identity_host = kIdentityHost,
            .repository = kRepository,
            .oidc_issuer = kIssuer,
            .archive_name = kArchive,
            .trusted_root = std::move(trusted_root),
            .loopback_only = true};
  }

  static std::string identity(std::string_view workflow, std::string_view repository = kRepository) {
    return std::string(kIdentityHost) + "/" + std::string(repository) + "/.github/workflows/" + std::string(workflow) +
           "@refs/heads/main";
  }

  std::string archive_path(std::string_view tag) const {
    return "/" + std::string(kRepository) + "/releases/download/" + std::string(tag) + "/" + kArchive;
  }
  static std::string lookup_path(std::string_view digest) {
    return "/repos/" + std::string(kRepository) + "/attestations/sha256:" + std::string(digest);
  }

  void set_archive(std::string tag, std::string bytes) {
    std::lock_guard lk(mu_);
    archives_[std::move(tag)] = std::move(bytes);
  }
  // The archive answers with this Content-Length and then trickles zeros,
  // counting what it sent.
  void set_huge_archive(std::size_t declared) {
    std::lock_guard lk(mu_);
    huge_archive_ = declared;
  }
  // Answers without a Content-Length, in chunks.
  void set_chunked(bool chunked) {
    std::lock_guard lk(mu_);
    chunked_ = chunked;
  }
  // How long each answer waits before its head is sent.
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lk(mu_);
    delay_ = delay;
  }
  void set_lookup_answers(std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    answers_ = std::move(answers);
    next_answer_ = 0;
  }
  // One 200 answer listing these attestation entries.
  void set_attestations(const base::Json& entries) {
    set_lookup_answers({{200, base::to_compact(base::Json{{"attestations", entries}})}});
  }
  // Serves `bytes` at /bundles/<name>; its URL.
  std::string serve_bundle(const std::string& name, std::string bytes, int status = 200) {
    std::lock_guard lk(mu_);
    bundles_["/bundles/" + name] = Answer{status, std::move(bytes)};
    return server_.url("/bundles/" + name);
  }

  std::vector<SeenRequest> seen() { return server_.seen(); }
  std::vector<SeenRequest> seen_under(std::string_view prefix) {
    std::vector<SeenRequest> out;
    for (auto& r : server_.seen())
      if (r.path.starts_with(prefix)) out.push_back(std::move(r));
    return out;
  }
  std::size_t huge_bytes_sent() const { return huge_sent_.load(); }
  std::string origin() const { return server_.origin(); }

 private:
  void send(httplib::Response& res, int status, std::string body, const char* type) {
    res.status = status;
    if (!chunked_) {
      res.set_content(std::move(body), type);
      return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_chunked_content_provider(type, [shared](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= shared->size()) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(64 * 1024, shared->size() - offset);
      return sink.write(shared->data() + offset, n);
    });
  }

  void handle(const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stop) {
    std::unique_lock lk(mu_);
    const auto delay = delay_;
    lk.unlock();
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until && !stop.is_cancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lk.lock();
    const std::string releases = "/" + std::string(kRepository) + "/releases/download/";
    if (req.path.starts_with(releases)) {
      if (huge_archive_ > 0) {
        res.status = 200;
        res.set_content_provider(huge_archive_, "application/octet-stream",
                                 [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                   static const std::string zeros(64 * 1024, '\0');
                                   const std::size_t n = std::min(length, zeros.size());
                                   huge_sent_ += n;
                                   return sink.write(zeros.data(), n);
                                 });
        return;
      }
      const std::string tag = req.path.substr(releases.size(), req.path.find('/', releases.size()) - releases.size());
      const auto it = archives_.find(tag);
      if (it == archives_.end() || !req.path.ends_with(std::string("/") + kArchive)) {
        res.status = 404;
        return;
      }
      send(res, 200, it->second, "application/octet-stream");
      return;
    }
    if (req.path.starts_with("/repos/")) {
      if (answers_.empty()) {
        res.status = 404;
        return;
      }
      const Answer& a = answers_[std::min(next_answer_, answers_.size() - 1)];
      ++next_answer_;
      send(res, a.status, a.body, "application/json");
      return;
    }
    if (const auto it = bundles_.find(req.path); it != bundles_.end()) {
      send(res, it->second.status, it->second.body, "application/octet-stream");
      return;
    }
    res.status = 404;
  }

  std::mutex mu_;
  std::map<std::string, std::string> archives_;
  std::map<std::string, Answer> bundles_;
  std::vector<Answer> answers_;
  std::size_t next_answer_ = 0;
  std::size_t huge_archive_ = 0;
  std::atomic<std::size_t> huge_sent_{0};
  bool chunked_ = false;
  std::chrono::milliseconds delay_{0};
  // Last, so the server stops before what its handler uses goes.
  RecordingServer server_;
};

}  // namespace nuvex::fakes
