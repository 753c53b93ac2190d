#include "cli/commands/serve/serve_command.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "acp/server_factory.hpp"
#include "acp/session_extensions.hpp"
#include "acp/transport/router.hpp"
#include "acp/transport/tls.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/http_server.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::cli {

namespace {

constexpr std::string_view kSecretKeyVar = "NUVEX_SERVER__SECRET_KEY";

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> env_secret_key() {
  const char* raw = std::getenv(std::string(kSecretKeyVar).c_str());
  if (!raw || !base::is_valid_utf8(raw)) return std::nullopt;
  const auto key = trim(raw);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> config_text(std::string_view key) {
  auto value = config::Config::global().get_param<std::string>(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

struct SocketAddress {
  std::string ip;       // without brackets
  std::string display;  // as written
};

// An IP literal and a port; an IPv6 address stands in brackets.
base::Result<SocketAddress> parse_socket_address(const std::string& host, std::uint16_t port) {
  const std::string text = host + ":" + std::to_string(port);
  std::string ip = host;
  bool v6 = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = host.substr(1, host.size() - 2);
    v6 = true;
  }
  unsigned char buffer[sizeof(in6_addr)];
  const bool ok = v6 ? inet_pton(AF_INET6, ip.c_str(), buffer) == 1 : inet_pton(AF_INET, ip.c_str(), buffer) == 1;
  if (!ok) return base::fail("invalid socket address syntax");
  return SocketAddress{std::move(ip), text};
}

// What whoever started the server reads on standard error, the log going
// to a file: where the endpoint is and how to get in, never the key itself.
// The endpoint names the port bound, which port 0 leaves to the system.
std::string startup_notice(bool tls, const SocketAddress& address, const std::string& host, std::uint16_t bound_port,
                           bool auth_on) {
  const std::string scheme = tls ? "https://" : "http://";
  std::string out = "Starting ACP server on " + scheme + address.display + "\n";
  out += "ACP endpoint: " + scheme + host + ":" + std::to_string(bound_port) +
         "/acp (HTTP POST with event streams, or a WebSocket upgrade)\n";
  if (auth_on) {
    out += "Authenticate with the secret key set in NUVEX_SERVER__SECRET_KEY, in the X-Secret-Key header or in the "
           "token query parameter (/acp?token=...)\n";
  } else {
    out += "Authentication is off (--dangerously-unauthenticated): the endpoint accepts every client\n";
  }
  return out;
}

[[noreturn]] void serve_forever() {
  // The process is ended from outside; there is nothing to shut down.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

std::string generate_serve_secret_key() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key = "nuvex-acp-";
  while (key.size() < 42) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no secure randomness: nothing safe to go on with
    for (unsigned char b : bytes) {
      // 248 = 4 * 62: dropping the rest keeps every character equally likely.
      if (b < 248 && key.size() < 42) key += kAlphabet[b % kAlphabet.size()];
    }
  }
  return key;
}

base::Result<std::vector<std::string>> validate_allowed_origins(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& value : values) {
    const auto trimmed = trim(value);
    if (trimmed.empty() || trimmed == "*") return base::fail("--allowed-origin must be a non-wildcard Origin value");
    for (char c : trimmed) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 32 && b != '\t') || b == 127) {
        return base::fail("invalid --allowed-origin value `" + std::string(trimmed) +
                          "`: failed to parse header value");
      }
    }
    out.emplace_back(trimmed);
  }
  return out;
}

std::vector<acp::SourceRoot> source_roots_from(const std::vector<std::string>& paths) {
  std::vector<acp::SourceRoot> roots;
  for (const auto& path : paths) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    roots.push_back({ec ? std::filesystem::path(path) : std::move(resolved), false});
  }
  return roots;
}

base::Result<void> handle_serve_command(const command_variants::Serve& options, std::string version) {
  acp::AcpServerFactoryConfig config;
  config.builtins = acp::AcpBuiltinSelection::from_requested(options.builtins);
  std::vector<std::string> root_paths;
  if (auto roots = config_text("ADDITIONAL_AGENT_SOURCE_ROOTS")) {
    std::string_view rest = *roots;
    while (true) {
      const auto colon = rest.find(':');
      if (const auto piece = rest.substr(0, colon); !piece.empty()) root_paths.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  config.source_roots = source_roots_from(root_paths);
  config.config_dir = config::Paths::config_dir();
  config.cli_platform = options.platform == ServePlatform::Cli;
  config.enable_scheduler = options.enable_scheduler;
  config.agent_version = std::move(version);
  const auto config_dir = config.config_dir;
  auto server = std::make_shared<acp::AcpServer>(std::move(config));

  auto env_key = env_secret_key();
  const bool auth_on = env_key.has_value();
  if (!auth_on) {
    if (!options.dangerously_unauthenticated) {
      return base::fail(std::string(kSecretKeyVar) +
                        " must be set to start `nuvex serve`; pass --dangerously-unauthenticated to run without "
                        "ACP authentication");
    }
    base::log::warn(std::string(kSecretKeyVar) +
                    " is not set and --dangerously-unauthenticated was passed; the ACP endpoint will accept "
                    "unauthenticated connections");
  }
  auto origins = NUVEX_TRY(validate_allowed_origins(options.allowed_origins));
  std::string key = auth_on ? std::move(*env_key) : generate_serve_secret_key();

  if (auto scheduler = server->scheduler(); !scheduler) {
    base::log::warn("Scheduler failed to start; scheduled jobs will not run until a client connects: " +
                    scheduler.error().message());
  }

  auto routes = NUVEX_TRY(acp::transport::create_router(server, std::move(key), auth_on, std::move(origins)));

  auto cert_path = options.tls_cert_path ? options.tls_cert_path : config_text("NUVEX_TLS_CERT_PATH");
  auto key_path = options.tls_key_path ? options.tls_key_path : config_text("NUVEX_TLS_KEY_PATH");
  const auto tls_setting = config::Config::global().get_param<bool>("NUVEX_TLS");
  const bool tls_on = options.tls || (tls_setting && *tls_setting) || cert_path || key_path;

  const auto address = NUVEX_TRY(parse_socket_address(options.host, options.port));

  net::HttpServerOptions server_options;
  server_options.address = address.ip;
  server_options.port = options.port;
  server_options.routes = std::move(routes);
  if (tls_on) {
    auto setup = NUVEX_TRY(acp::transport::setup_tls(cert_path, key_path, config_dir, [](const std::string& print) {
      std::cout << "NUVEXD_CERT_FINGERPRINT=" << print << std::endl;
    }));
    server_options.tls = std::move(setup.tls);
  }
  base::log::info(std::string("Starting ACP server on ") + (tls_on ? "https://" : "http://") + address.display);
  auto http = NUVEX_TRY(net::HttpServer::start(std::move(server_options)));
  std::cerr << startup_notice(tls_on, address, options.host, http.port(), auth_on) << std::flush;
  serve_forever();
}

}  // namespace nuvex::cli
