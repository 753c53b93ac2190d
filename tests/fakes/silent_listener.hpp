#pragma once

// A loopback port that takes connections and never answers: the kernel
// completes each handshake into the listen queue, and nobody ever reads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/fd.hpp"

namespace nuvex::fakes {

class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", as error texts name the host.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }

 private:
  base::Fd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace nuvex::fakes
