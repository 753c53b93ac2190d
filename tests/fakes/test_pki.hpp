#pragma once

// Certificates made at test time with the openssl command, and a loopback
// HTTPS server that presents them.

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancellation.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

// In a private folder: a CA ("ca.pem", "ca.key"), a server certificate for
// 127.0.0.1 ("server.pem", "server.key") and a client certificate
// ("client.pem", "client.key") signed by it, an unrelated root
// ("other.pem"), both roots in one file ("bundle.pem", the CA second) and a
// file that is not PEM ("junk.txt"). The folder goes with the object.
class TestPki {
 public:
  TestPki() {
    write_file(dir_ / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script = fmt::format(
        "cd '{0}' && "
        "openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj /CN=nuvex-test-ca && "
        "openssl req -x509 {1} -keyout other.key -out other.pem -days 2 -subj /CN=nuvex-other && "
        "openssl req {1} -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext && "
        "openssl req {1} -keyout client.key -out client.csr -subj /CN=nuvex-client && "
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
        "cat other.pem ca.pem > bundle.pem && echo 'not pem' > junk.txt",
        dir_.string(), key);
    made_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // False when the openssl command failed; the files are then incomplete.
  bool made() const { return made_; }
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

 private:
  const TempDir temp_{"nuvex-pki"};
  const std::filesystem::path dir_ = temp_.path();
  bool made_ = false;
};

// LoopbackServer over TLS with the server certificate of `pki`; with
// `mutual`, a client must show a certificate of the CA.
class TlsLoopbackServer : public LoopbackServer {
 public:
  TlsLoopbackServer(const TestPki& pki, bool mutual, const Routes& routes)
      : LoopbackServer(std::make_unique<httplib::SSLServer>(pki.file("server.pem").c_str(),
                                                            pki.file("server.key").c_str(),
                                                            mutual ? pki.file("ca.pem").c_str() : nullptr),
                       "https", routes) {}
};

}  // namespace nuvex::fakes
