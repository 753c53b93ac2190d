#include "platform/keyring.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/libsecret_api.hpp"

namespace nuvex::platform {

std::string KeyringError::display() const {
  switch (kind_) {
    case Kind::NotFound:
      return "No matching entry found in secure storage";
    case Kind::Unavailable:
      return "Couldn't access platform secure storage: " + description_;
    case Kind::Failure:
      return "Platform secure storage failure: " + description_;
    case Kind::NotUtf8:
      return "Data is not UTF-8 encoded";
  }
  return description_;
}

namespace {

// A locked collection makes the Secret Service prompt for the user's
// password; past this we give up and let the caller use its fallback rather
// than hang a headless session.
constexpr auto kCallDeadline = std::chrono::seconds(30);

// Whether something listens on the Unix socket at `path`. The socket is
// non-blocking so that a listener with a full backlog counts as present
// instead of making us wait.
std::optional<std::string> unix_socket_problem(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return "invalid socket path " + path;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  ::close(fd);
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return std::nullopt;
  return fmt::format("{}: {}", path, std::strerror(err));
}

// D-Bus addresses escape bytes as %XX.
std::string unescape_dbus_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::optional<std::string> unix_path_of(std::string_view entry) {
  if (!entry.starts_with("unix:")) return std::nullopt;
  entry.remove_prefix(5);
  while (!entry.empty()) {
    auto comma = entry.find(',');
    auto kv = entry.substr(0, comma);
    if (kv.starts_with("path=")) return unescape_dbus_value(kv.substr(5));
    if (comma == std::string_view::npos) break;
    entry.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// Why the session bus can't be reached, if we can tell without talking to it.
// Left to itself GDBus would try to autolaunch a bus when no address is
// known, which on a headless machine either fails slowly or starts a stray
// daemon.
std::optional<std::string> session_bus_problem() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && !unix_socket_problem(std::string(runtime) + "/bus")) return std::nullopt;
    return "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  }
  std::string_view rest = address;
  std::optional<std::string> problem;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto entry = rest.substr(0, semi);
    if (!entry.empty()) {
      // Only socket paths can be probed cheaply; other transports are left
      // to GDBus, which fails fast on them.
      auto path = unix_path_of(entry);
      if (!path) return std::nullopt;
      problem = unix_socket_problem(*path);
      if (!problem) return std::nullopt;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return fmt::format("D-Bus session bus is not reachable ({})", problem.value_or(address));
}

// libsecret, once the session bus is known to answer: a machine without one
// never loads the library.
KeyringResult<const LibsecretApi*> secret_service() {
  if (auto problem = session_bus_problem()) return std::unexpected(KeyringError::unavailable(*problem));
  auto api = libsecret_api();
  if (!api) return std::unexpected(KeyringError::unavailable(std::move(api).error()));
  return *api;
}

const SecretSchema* schema(const LibsecretApi& api) {
  static const SecretSchema* s =
      api.secret_schema_new("org.nuvex.Secret", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                            "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

// Cancels a libsecret call that runs past the deadline.
class CallWatchdog {
 public:
  explicit CallWatchdog(const LibsecretApi& api)
      : api_(api), cancellable_(api.g_cancellable_new()), thread_([this] { watch(); }) {}
  ~CallWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    api_.g_object_unref(cancellable_);
  }
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kCallDeadline, [this] { return done_; })) api_.g_cancellable_cancel(cancellable_);
  }

  const LibsecretApi& api_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

KeyringError from_gerror(const LibsecretApi& api, GError* error) {
  std::string message = error->message ? error->message : "unknown error";
  const GQuark io_error = api.g_io_error_quark();
  bool unreachable = error->domain == api.g_dbus_error_quark() || error->domain == io_error ||
                     (error->domain == api.secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED);
  if (error->domain == io_error && error->code == G_IO_ERROR_CANCELLED)
    message = "the Secret Service did not answer in time";
  api.g_error_free(error);
  return unreachable ? KeyringError::unavailable(std::move(message)) : KeyringError::failure(std::move(message));
}

class SecretServiceItem final : public KeychainItem {
 public:
  SecretServiceItem(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  KeyringResult<std::string> get_password() override {
    const LibsecretApi& api = *NUVEX_TRY(secret_service());
    CallWatchdog watchdog(api);
    GError* error = nullptr;
    SecretValue* value = api.secret_password_lookup_binary_sync(schema(api), watchdog.cancellable(), &error, "service",
                                                                service_.c_str(), "account", account_.c_str(), nullptr);
    if (error) return std::unexpected(from_gerror(api, error));
    if (!value) return std::unexpected(KeyringError::not_found());
    gsize length = 0;
    const gchar* bytes = api.secret_value_get(value, &length);
    std::string password(bytes, length);
    api.secret_value_unref(value);
    if (!base::is_valid_utf8(password)) return std::unexpected(KeyringError::not_utf8());
    return password;
  }

  KeyringResult<void> set_password(std::string_view password) override {
    const LibsecretApi& api = *NUVEX_TRY(secret_service());
    CallWatchdog watchdog(api);
    GError* error = nullptr;
    SecretValue* value = api.secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    gboolean ok = api.secret_password_store_binary_sync(schema(api), SECRET_COLLECTION_DEFAULT, "nuvex secrets", value,
                                                        watchdog.cancellable(), &error, "service", service_.c_str(),
                                                        "account", account_.c_str(), nullptr);
    api.secret_value_unref(value);
    if (error) return std::unexpected(from_gerror(api, error));
    if (!ok) return std::unexpected(KeyringError::failure("the item could not be stored"));
    return {};
  }

  KeyringResult<void> delete_item() override {
    const LibsecretApi& api = *NUVEX_TRY(secret_service());
    CallWatchdog watchdog(api);
    GError* error = nullptr;
    gboolean removed = api.secret_password_clear_sync(schema(api), watchdog.cancellable(), &error, "service",
                                                      service_.c_str(), "account", account_.c_str(), nullptr);
    if (error) return std::unexpected(from_gerror(api, error));
    if (!removed) return std::unexpected(KeyringError::not_found());
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceBackend final : public KeyringBackend {
 public:
  KeyringResult<std::unique_ptr<KeychainItem>> open(std::string_view service, std::string_view account) override {
    return std::make_unique<SecretServiceItem>(std::string(service), std::string(account));
  }
};

std::mutex backend_mutex;
std::shared_ptr<KeyringBackend> installed_backend;

}  // namespace

std::shared_ptr<KeyringBackend> make_secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

std::shared_ptr<KeyringBackend> keyring_backend() {
  std::lock_guard lock(backend_mutex);
  if (!installed_backend) installed_backend = make_secret_service_backend();
  return installed_backend;
}

std::shared_ptr<KeyringBackend> replace_keyring_backend(std::shared_ptr<KeyringBackend> backend) {
  std::lock_guard lock(backend_mutex);
  return std::exchange(installed_backend, std::move(backend));
}

}  // namespace nuvex::platform
