#pragma once

// The reference OAuth server (tests/fakes/oidc_login_server.mjs, on
// oidc-provider) on a loopback port, shaped as one vendor's login, and a
// browser that follows an authorize URL through its sign-in and consent,
// cookies kept, to the loopback callback.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/free_port.hpp"
#include "fakes/temp_dir.hpp"
#include "platform/browser.hpp"

namespace nuvex::fakes {

struct LoginShape {
  std::string client_id;
  std::string redirect_uri;
  std::string authorize_path;
  std::string token_path;
  std::string device_path;
  std::string scopes;
  base::Json claims = base::Json::object();  // the account's, in the id token too
};

class ReferenceLoginServer {
 public:
  explicit ReferenceLoginServer(const LoginShape& shape) : port_(free_port()) {
    const auto script = std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "fakes" / "oidc_login_server.mjs";
    base::ChildSpec spec{.program = "node",
                         .args = {script.native()},
                         .env_set = {{"PORT", std::to_string(port_)},
                                     {"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                     {"CLIENT_ID", shape.client_id},
                                     {"REDIRECT_URI", shape.redirect_uri},
                                     {"AUTHORIZE_PATH", shape.authorize_path},
                                     {"TOKEN_PATH", shape.token_path},
                                     {"DEVICE_PATH", shape.device_path},
                                     {"SCOPES", shape.scopes},
                                     {"CLAIMS", shape.claims.dump()}},
                         .stdin_io = base::ChildStdio::Null,
                         .stdout_io = base::ChildStdio::Null,
                         .stderr_io = base::ChildStdio::Null};
    auto started = base::Child::spawn(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child_.emplace(std::move(*started));
    using namespace std::chrono_literals;
    for (int i = 0; i < 300 && !accepts(port_); ++i) std::this_thread::sleep_for(100ms);
  }
  ReferenceLoginServer(const ReferenceLoginServer&) = delete;
  ReferenceLoginServer& operator=(const ReferenceLoginServer&) = delete;
  ~ReferenceLoginServer() {
    if (child_) child_->terminate_group();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::optional<base::Child> child_;
};

// Installed as the opener: curl follows each URL, with a cookie jar, through
// the reference server's interaction to the callback, from a thread of its
// own.
class ReferenceBrowser {
 public:
  ReferenceBrowser() {
    platform::set_browser_opener([this](std::string_view url) -> base::Result<void> {
      threads_.emplace_back([url = std::string(url), jar = (dir_.path() / "cookies").string()] {
        base::ProcessSpec spec;
        spec.program = "curl";
        spec.args = {"-s", "-L", "--noproxy", "*", "-c", jar, "-b", jar, "-o", "/dev/null", url};
        spec.timeout = std::chrono::seconds(30);
        (void)base::run_process(spec);
      });
      return {};
    });
  }
  ReferenceBrowser(const ReferenceBrowser&) = delete;
  ReferenceBrowser& operator=(const ReferenceBrowser&) = delete;
  ~ReferenceBrowser() {
    for (auto& t : threads_) t.join();
    platform::set_browser_opener({});
  }

 private:
  TempDir dir_;
  std::vector<std::thread> threads_;
};

}  // namespace nuvex::fakes
