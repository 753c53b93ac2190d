#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

#include "base/ascii.hpp"
#include "net/curl_api.hpp"
#include "net/url.hpp"

namespace nuvex::net {

using base::CancellationToken;
using base::Error;
using base::Result;

namespace {

// The URL as error texts show it: without user name, password, query and
// fragment, where API keys and tokens tend to sit.
std::string redacted_url(const std::string& url);

using base::ascii_lower;

bool iequals(std::string_view a, std::string_view b) { return base::equal_ignoring_ascii_case(a, b); }

bool icontains(std::string_view haystack, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (iequals(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

Error http_error(HttpError::Kind kind, const std::string& url, std::string message, bool timeout = false,
                 bool connect = false, std::optional<int> status = std::nullopt) {
  HttpError e;
  e.kind = kind;
  e.timeout = timeout;
  e.connect = connect;
  e.status = status;
  e.url = url;
  e.message = message;
  return Error::of(std::move(e), std::move(message));
}

Error builder_error(const std::string& url, std::string_view what) {
  return http_error(HttpError::Kind::Builder, url,
                    fmt::format("invalid request for url ({}): {}", redacted_url(url), what));
}

Error redirect_error(const std::string& url, std::string message) {
  return http_error(HttpError::Kind::Redirect, url, std::move(message));
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Refuses what would let a caller's text rewrite the request on the wire.
Result<void> validate(const HttpRequest& request) {
  if (!is_token(request.method)) return std::unexpected(builder_error(request.url, "invalid method"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      return std::unexpected(builder_error(request.url, fmt::format("invalid header name {}", name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(builder_error(request.url, fmt::format("invalid value of header {}", name)));
  }
  return {};
}

// Loopback never goes through a proxy. Setting curl's own list replaces the
// environment's, so the environment's entries are carried over.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

// Adding to the store curl has already loaded keeps the system's roots, which
// CURLOPT_CAINFO(_BLOB) would replace. Only called once libcurl is loaded
// with its OpenSSL functions (checked when the transfer is set up).
CURLcode apply_tls_material(CURL*, void* ssl_ctx, void* options) {
  const CurlOpenSsl& ssl = *(*curl_api())->openssl;
  const auto bio_free = [&](BIO* b) { ssl.BIO_free(b); };
  using Bio = std::unique_ptr<BIO, decltype(bio_free)>;
  const auto memory_bio = [&](const std::string& pem) {
    return Bio(ssl.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), bio_free);
  };
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto& opts = *static_cast<const HttpClientOptions*>(options);
  if (opts.extra_roots_pem) {
    X509_STORE* store = ssl.SSL_CTX_get_cert_store(ctx);
    Bio bio = memory_bio(*opts.extra_roots_pem);
    while (X509* cert = ssl.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      ssl.X509_STORE_add_cert(store, cert);  // fails only for a duplicate, which is harmless
      ssl.X509_free(cert);
    }
    ssl.ERR_clear_error();
  }
  if (opts.identity_pem) {
    Bio bio = memory_bio(*opts.identity_pem);
    X509* leaf = ssl.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!leaf || ssl.SSL_CTX_use_certificate(ctx, leaf) != 1) {
      ssl.X509_free(leaf);
      return CURLE_SSL_CERTPROBLEM;
    }
    ssl.X509_free(leaf);
    // SSL_CTX_clear_chain_certs and SSL_CTX_add0_chain_cert, which are macros
    // over SSL_CTX_ctrl.
    ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN, 0, nullptr);
    while (X509* extra = ssl.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
      if (ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 0, extra) != 1) ssl.X509_free(extra);
    ssl.ERR_clear_error();
    Bio key_bio = memory_bio(*opts.identity_pem);
    EVP_PKEY* key = ssl.PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    const bool ok = key && ssl.SSL_CTX_use_PrivateKey(ctx, key) == 1 && ssl.SSL_CTX_check_private_key(ctx) == 1;
    ssl.EVP_PKEY_free(key);
    if (!ok) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

namespace detail {

constinit const base::TaskLocal<SeenHost*> kHostWatch{};

struct HttpClientState {
  explicit HttpClientState(HttpClientOptions opts) : options(std::move(opts)), no_proxy(no_proxy_list()) {}

  ~HttpClientState() {
    if (!curl) return;
    // Idle connections may still store TLS sessions in the share on close.
    for (CURLM* m : idle_multis) curl->multi_cleanup(m);
    if (share) curl->share_cleanup(share);
  }

  // libcurl and the share, made by the first request rather than by the
  // constructor, so that a client nobody sends with costs no library load.
  // Thread-safe: racing first requests wait for one setup.
  Result<const CurlApi*> ready() {
    const CurlApi* api = NUVEX_TRY(curl_api());
    std::call_once(setup_once, [&] {
      curl = api;
      share = api->share_init();
      if (!share) return;
      api->share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpClientState::lock);
      api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpClientState::unlock);
      api->share_setopt(share, CURLSHOPT_USERDATA, this);
      // Connections are not shared this way: curl's shared connection cache is
      // not safe across threads. Each multi handle keeps its own (see below).
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return api;
  }

  HttpClientState(const HttpClientState&) = delete;
  HttpClientState& operator=(const HttpClientState&) = delete;

  // A multi handle owns a connection cache. Handing finished ones back to a
  // pool lets the next request reuse their connections.
  CURLM* acquire_multi() {
    {
      std::lock_guard lk(pool_mu);
      if (!idle_multis.empty()) {
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    return curl->multi_init();
  }

  void release_multi(CURLM* m) {
    {
      std::lock_guard lk(pool_mu);
      if (idle_multis.size() < kMaxIdleMultis) {
        idle_multis.push_back(m);
        return;
      }
    }
    curl->multi_cleanup(m);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClientState*>(self)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClientState*>(self)->share_locks[data].unlock();
  }

  static constexpr std::size_t kMaxIdleMultis = 8;

  const HttpClientOptions options;
  const std::string no_proxy;
  std::once_flag setup_once;
  // Set once by `ready()`, before any request uses them.
  const CurlApi* curl = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<CURLM*> idle_multis;
};

}  // namespace detail

namespace {

// One request and its response, without redirects. It is driven by the thread
// that waits on it, so it only advances while someone waits: a slow reader
// holds the sender back through TCP flow control instead of piling the body
// up in memory. Between two waits, what one curl_multi_perform read is the
// most that is buffered.
class Transfer {
 public:
  static Result<std::unique_ptr<Transfer>> start(std::shared_ptr<detail::HttpClientState> client,
                                                 const HttpRequest& request, const CancellationToken& token) {
    auto t = std::unique_ptr<Transfer>(new Transfer(std::move(client), request.url, token));
    NUVEX_TRY(t->setup(request));
    return t;
  }

  ~Transfer() {
    // First, so that a late cancel cannot wake a multi handle now serving
    // another request.
    wake_on_cancel_ = base::CancelRegistration();
    if (!curl_) return;
    if (multi_ && easy_) curl_->multi_remove_handle(multi_, easy_);
    if (easy_) curl_->easy_cleanup(easy_);
    if (mime_) curl_->mime_free(mime_);
    if (multi_) client_->release_multi(multi_);
    curl_->slist_free_all(header_list_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Advances the transfer until `ready()` holds or the transfer has finished.
  // False: `pull` was cancelled first. Fails when the request's token is
  // cancelled, which wins over everything else.
  template <class Ready>
  Result<bool> drive(const CancellationToken* pull, Ready ready) {
    base::CancelRegistration wake_on_pull;
    bool pull_wakes = false;
    for (;;) {
      if (token_.is_cancelled()) return base::fail("request cancelled");
      if (pull && pull->is_cancelled()) return false;
      if (ready() || finished) return true;

      int running = 0;
      if (CURLMcode mc = curl_->multi_perform(multi_, &running); mc != CURLM_OK) {
        finish_with(request_error(curl_->multi_strerror(mc), false));
        continue;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_->multi_info_read(multi_, &queued))
        if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
      if (ready() || finished) continue;

      if (pull && !pull_wakes) {
        wake_on_pull = pull->on_cancel([m = multi_, curl = curl_] { curl->multi_wakeup(m); });
        pull_wakes = true;
      }
      // curl shortens the wait to its own next timer (request timeouts included).
      curl_->multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  const std::string& url() const { return url_; }

  // From here on the body is held whole, up to `limit` bytes; a declared
  // length past it fails the transfer at once.
  void hold_body_within(std::size_t limit) {
    max_body_ = limit;
    if (failure || finished) return;
    if (auto length = find_header(headers, "content-length")) {
      std::uint64_t declared = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && end == length->data() + length->size() && declared > limit)
        finish_with(oversized_error());
    }
    if (pending.size() > limit) finish_with(oversized_error());
  }

  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::string pending;  // body bytes not handed out yet
  bool finished = false;
  bool refused = false;  // nothing listened at the address
  std::optional<Error> failure;

 private:
  Transfer(std::shared_ptr<detail::HttpClientState> client, std::string url, CancellationToken token)
      : client_(std::move(client)), url_(std::move(url)), token_(std::move(token)) {}

  Result<void> setup(const HttpRequest& request) {
    auto api = client_->ready();
    if (!api)
      return std::unexpected(
          http_error(HttpError::Kind::Request, url_,
                     fmt::format("error sending request for url ({}): {}", redacted_url(url_), api.error().message())));
    curl_ = *api;
    easy_ = curl_->easy_init();
    if (!easy_ || !client_->share) return std::unexpected(request_error("cannot create a curl handle", false));
    const auto& opts = client_->options;
    curl_->easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_->easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, opts.https_only ? "https" : "http,https");
    curl_->easy_setopt(easy_, CURLOPT_SHARE, client_->share);
    curl_->easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_->easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_->easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_->easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_->easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_->easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_->easy_setopt(easy_, CURLOPT_NOPROXY, client_->no_proxy.c_str());
    if (opts.proxy) curl_->easy_setopt(easy_, CURLOPT_PROXY, opts.proxy->c_str());
    if (opts.http1_only) curl_->easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (opts.unix_socket) {
      curl_->easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket->c_str());
      curl_->easy_setopt(easy_, CURLOPT_PROXY, "");
    }
    if (!opts.user_agent.empty()) curl_->easy_setopt(easy_, CURLOPT_USERAGENT, opts.user_agent.c_str());
    if (opts.extra_roots_pem || opts.identity_pem) {
      if (!curl_->openssl)
        return std::unexpected(
            builder_error(url_, "client certificates and extra roots need libcurl built on OpenSSL"));
      curl_->easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &apply_tls_material);
      curl_->easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &client_->options);
    }
    read_timeout_ = request.read_timeout ? request.read_timeout : opts.read_timeout;
    if (read_timeout_) {
      // curl has no idle timer; under 1 byte/s for the whole period is one.
      curl_->easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_->easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(read_timeout_->count()));
    }
    if (opts.connect_rule) {
      curl_->easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::open_socket);
      curl_->easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    }
    if (request.timeout) {
      curl_->easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
      deadline_ = base::deadline_after(*request.timeout);
    }
    if (request.connect_timeout)
      curl_->easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));

    const std::string& method = request.method;
    const bool sends_form = request.multipart != nullptr;
    const bool sends_body =
        !sends_form && (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
    if (sends_form) {
      NUVEX_TRY(set_form(*request.multipart));
    } else if (method == "HEAD") {
      curl_->easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
      curl_->easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_->easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, request.body.data());
    }
    if (method != "GET" && method != "HEAD" && method != "POST")
      curl_->easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());

    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
      has_content_type |= iequals(name, "content-type");
      has_expect |= iequals(name, "expect");
      // "Name;" is curl's way to send a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // Without these curl would label a body as a form and wait for
    // "100 Continue" before sending a large one.
    if (sends_body && !has_content_type) add_header("Content-Type:");
    if (!has_expect) add_header("Expect:");
    curl_->easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    multi_ = client_->acquire_multi();
    if (!multi_) return std::unexpected(request_error("cannot create a curl multi handle", false));
    if (CURLMcode mc = curl_->multi_add_handle(multi_, easy_); mc != CURLM_OK) {
      curl_->easy_cleanup(std::exchange(easy_, nullptr));
      return std::unexpected(request_error(curl_->multi_strerror(mc), false));
    }
    wake_on_cancel_ = token_.on_cancel([m = multi_, curl = curl_] { curl->multi_wakeup(m); });
    return {};
  }

  void add_header(const std::string& line) { header_list_ = curl_->slist_append(header_list_, line.c_str()); }

  // Where curl is in one part's bytes; the bytes stay in the form.
  struct PartReader {
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
  };

  Result<void> set_form(const MultipartForm& form) {
    mime_ = curl_->mime_init(easy_);
    if (!mime_) return std::unexpected(request_error("cannot create a multipart form", false));
    for (const auto& part : form.parts()) {
      curl_mimepart* p = curl_->mime_addpart(mime_);
      if (!p) return std::unexpected(request_error("cannot add a multipart part", false));
      const auto& reader = readers_.emplace_back(std::make_unique<PartReader>(PartReader{part.data}));
      bool ok = curl_->mime_name(p, part.name.c_str()) == CURLE_OK &&
                curl_->mime_data_cb(p, static_cast<curl_off_t>(part.data->size()), &Transfer::read_part,
                                    &Transfer::seek_part, nullptr, reader.get()) == CURLE_OK;
      if (ok && part.file_name) ok = curl_->mime_filename(p, part.file_name->c_str()) == CURLE_OK;
      if (ok && part.content_type) ok = curl_->mime_type(p, part.content_type->c_str()) == CURLE_OK;
      if (!ok) return std::unexpected(builder_error(url_, fmt::format("invalid multipart part {}", part.name)));
    }
    curl_->easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    return {};
  }

  static std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* r = static_cast<PartReader*>(arg);
    const std::size_t n = std::min(size * count, r->data->size() - r->offset);
    std::memcpy(buffer, r->data->data() + r->offset, n);
    r->offset += n;
    return n;
  }

  static int seek_part(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->data->size())
      return CURL_SEEKFUNC_CANTSEEK;
    r->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->take_header_line(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (t->max_body_ && n > *t->max_body_ - std::min(*t->max_body_, t->pending.size())) {
      t->oversized_ = true;
      return CURL_WRITEFUNC_ERROR;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t->pending.append(data, n);
    return n;
  }

  // Opens curl's sockets when the client has a connect rule, which judges the
  // address about to be connected: the one a host name resolved to, not the
  // name, so a name cannot be pointed elsewhere between check and use.
  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    std::array<char, INET6_ADDRSTRLEN> text{};
    const char* shown = nullptr;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, &address->addr, sizeof in);
      shown = ::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size());
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &address->addr, sizeof in6);
      shown = ::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size());
    }
    // Only IP connections are made here; anything else cannot be judged.
    std::optional<std::string> refusal = shown
                                             ? t->client_->options.connect_rule(std::string(shown))
                                             : std::optional<std::string>(fmt::format(
                                                   "refusing to connect to an address of family {}", address->family));
    if (refusal) {
      if (!t->refusal_) t->refusal_ = std::move(refusal);
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  void take_header_line(std::string_view line) {
    if (headers_done) return;  // trailers of a chunked body
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head: an interim 1xx head is replaced by the one that follows.
      headers.clear();
      status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), status);
      }
      return;
    }
    if (line.empty()) {
      headers_done = status >= 200;
      return;
    }
    const auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second.append(" ").append(trim(line));  // obsolete line folding
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }

  void finish(CURLcode rc) {
    if (rc == CURLE_OK) {
      finished = true;
      return;
    }
    const std::string detail = errbuf_[0] ? errbuf_.data() : curl_->easy_strerror(rc);
    const bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
    refused = rc == CURLE_COULDNT_CONNECT && !refusal_;
    if (refusal_ && rc == CURLE_COULDNT_CONNECT) {
      finish_with(http_error(HttpError::Kind::Request, url_, *refusal_, false, true));
    } else if (rc == CURLE_WRITE_ERROR && oversized_) {
      finish_with(oversized_error());
    } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      finish_with(builder_error(url_, detail));
    } else if (headers_done && idle(timeout)) {
      finish_with(silent_body_error(url_, *read_timeout_));
    } else if (headers_done) {
      finish_with(http_error(HttpError::Kind::Body, url_,
                             fmt::format("error reading response body from {}: {}", redacted_url(url_), detail),
                             timeout));
    } else {
      finish_with(request_error(detail, timeout));
    }
  }

  // A time-out with the overall one not yet run out (or none set) is curl's
  // low-speed limit, which stands for the read time-out: nothing came for that long.
  // curl's own clock may end the overall one a moment before ours says it
  // is due; that is still the overall one.
  bool idle(bool timeout) const {
    constexpr auto kClockSlack = std::chrono::milliseconds(100);
    return timeout && read_timeout_ && (!deadline_ || base::Clock::now() + kClockSlack < *deadline_);
  }

  void finish_with(Error e) {
    finished = true;
    failure = std::move(e);
  }

  Error oversized_error() const {
    return http_error(HttpError::Kind::Body, url_,
                      fmt::format("error reading response body from {}: longer than {} bytes", redacted_url(url_),
                                  max_body_.value_or(0)));
  }

  Error request_error(std::string_view detail, bool timeout) const {
    // Nothing was sent yet: the connection (TCP, proxy, TLS) never came up.
    curl_off_t pretransfer = 0;
    if (easy_) curl_->easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    return http_error(HttpError::Kind::Request, url_,
                      fmt::format("error sending request for url ({}): {}", redacted_url(url_), detail), timeout,
                      pretransfer == 0);
  }

  std::shared_ptr<detail::HttpClientState> client_;
  std::string url_;
  CancellationToken token_;
  const CurlApi* curl_ = nullptr;  // set by `setup` once libcurl is loaded
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::vector<std::unique_ptr<PartReader>> readers_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::optional<std::string> refusal_;  // the connect rule's first refusal
  base::Deadline deadline_;             // of the overall time-out, when there is one
  std::optional<std::chrono::seconds> read_timeout_;  // the request's, else the client's
  std::optional<std::size_t> max_body_;               // set once the body is held whole
  bool oversized_ = false;                            // the body went past `max_body_`
  base::CancelRegistration wake_on_cancel_;
};

std::string redacted_url(const std::string& url) {
  if (auto u = Url::parse(url)) {
    u->remove_user_info();
    u->remove_query();
    u->remove_fragment();
    if (auto clean = u->text()) return std::move(*clean);
  }
  return strip_url_secrets(url);
}

using Origin = std::tuple<std::string, std::string, std::string>;  // scheme, host, port

std::optional<Origin> origin_of(const std::string& url) {
  auto u = Url::parse(url);
  if (!u) return std::nullopt;
  auto scheme = u->scheme();
  auto host = u->host();
  auto port = u->port_or_default();
  if (!host || !port) return std::nullopt;
  for (char& c : scheme) c = ascii_lower(c);
  for (char& c : *host) c = ascii_lower(c);
  return Origin{std::move(scheme), std::move(*host), std::move(*port)};
}

Result<std::string> resolve_redirect(const std::string& from, std::string_view location) {
  const std::string target(location);
  auto base = Url::parse(from);
  auto u = base ? base->join(target) : std::move(base);
  if (!u) return std::unexpected(redirect_error(from, fmt::format("invalid redirect location: {}", target)));
  const auto scheme = u->scheme();
  if (scheme != "http" && scheme != "https")
    return std::unexpected(redirect_error(from, fmt::format("redirect to an unsupported scheme: {}", target)));
  auto url = u->text();
  if (!url) return std::unexpected(redirect_error(from, fmt::format("invalid redirect location: {}", target)));
  return std::move(*url);
}

bool is_https(const std::string& url) {
  auto u = Url::parse(url);
  return u && u->scheme() == "https";
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_credential(std::string_view name) {
  // Providers name their key headers freely (x-api-key, api-key, x-goog-api-key, x-auth-token, ...).
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie") ||
         icontains(name, "key") || icontains(name, "token") || icontains(name, "secret") || icontains(name, "auth");
}

bool describes_body(std::string_view name) {
  return iequals(name, "content-type") || iequals(name, "content-length") || iequals(name, "content-encoding") ||
         iequals(name, "transfer-encoding");
}

// For a watch of this thread: the host and port the request goes to.
void note_host(const std::string& url) {
  auto* const* watch = detail::kHostWatch.get();
  if (!watch) return;
  auto u = Url::parse(url);
  auto host = u ? u->host() : std::nullopt;
  if (!host) return;
  const auto port = u->port_or_default();
  std::string seen = port ? fmt::format("{}:{}", *host, *port) : std::move(*host);
  if (seen != (*watch)->host) **watch = detail::SeenHost{.host = std::move(seen)};
}

// For a watch of this thread: how the request to the host it noted last went.
void note_outcome(bool refused) {
  auto* const* watch = detail::kHostWatch.get();
  if (!watch) return;
  if (refused) ++(*watch)->refused;
  else (*watch)->reached = true;
}

// Sends the request and follows redirects until a final response head has
// arrived; its body is still to be read from the returned transfer.
Result<std::unique_ptr<Transfer>> open(const std::shared_ptr<detail::HttpClientState>& client,
                                       const HttpRequest& request, const CancellationToken& token) {
  NUVEX_TRY(validate(request));
  const auto& opts = client->options;
  const auto overall = request.timeout ? request.timeout : opts.request_timeout;
  const base::Deadline deadline = overall ? base::deadline_after(*overall) : base::Deadline{};
  HttpRequest hop = request;
  std::vector<std::string> chain;
  for (int redirects = 0;; ++redirects) {
    if (opts.https_only && !is_https(hop.url))
      return std::unexpected(builder_error(hop.url, "URL scheme is not allowed: only https is permitted"));
    chain.push_back(hop.url);
    note_host(hop.url);
    if (deadline) {
      // At least 1 ms, so that curl itself reports a spent budget as a timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
      hop.timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto t = NUVEX_TRY(Transfer::start(client, hop, token));
    NUVEX_TRY(t->drive(nullptr, [&] { return t->headers_done; }));
    if (t->failure || t->headers_done) note_outcome(t->refused);
    if (t->failure) return std::unexpected(std::move(*t->failure));
    if (!t->headers_done)
      return std::unexpected(
          http_error(HttpError::Kind::Request, hop.url, fmt::format("no response from {}", redacted_url(hop.url))));

    const auto location = find_header(t->headers, "location");
    if (!request.follow_redirects || !is_redirect(t->status) || !location) return t;
    auto next = NUVEX_TRY(resolve_redirect(hop.url, *location));
    if (opts.redirect_rule)
      if (auto refusal = opts.redirect_rule(next, chain)) return std::unexpected(redirect_error(hop.url, *refusal));
    if (redirects >= request.max_redirects) return std::unexpected(redirect_error(hop.url, "too many redirects"));

    const auto from_origin = origin_of(hop.url);
    if (!from_origin || from_origin != origin_of(next))
      std::erase_if(hop.headers, [&](const auto& h) {
        return is_credential(h.first) ||
               std::ranges::any_of(request.origin_bound_headers, [&](const auto& n) { return iequals(n, h.first); });
      });
    if (!request.keep_method_on_redirect && ((t->status == 303 && hop.method != "HEAD") ||
                                             ((t->status == 301 || t->status == 302) && hop.method == "POST"))) {
      hop.method = "GET";
      hop.body.clear();
      hop.multipart.reset();
      std::erase_if(hop.headers, [](const auto& h) { return describes_body(h.first); });
    }
    hop.url = std::move(next);
  }
}

base::Stream<Result<std::string>> body_stream(std::unique_ptr<Transfer> transfer) {
  return base::Stream<Result<std::string>>(
      [t = std::move(transfer)](const CancellationToken& pull) mutable -> std::optional<Result<std::string>> {
        if (!t) return std::nullopt;
        auto driven = t->drive(&pull, [&] { return !t->pending.empty(); });
        if (!driven) {
          t.reset();
          return std::unexpected(std::move(driven).error());
        }
        if (!*driven) return std::nullopt;
        if (!t->pending.empty()) return std::exchange(t->pending, std::string());
        auto failure = std::move(t->failure);
        t.reset();
        if (failure) return std::unexpected(std::move(*failure));
        return std::nullopt;
      });
}

Result<void> status_check(int status, const std::string& url) {
  if (status < 400 || status > 599) return {};
  return std::unexpected(http_error(HttpError::Kind::Status, url,
                                    fmt::format("HTTP status {} error ({}) for url ({})",
                                                status < 500 ? "client" : "server", status, redacted_url(url)),
                                    false, false, status));
}

}  // namespace

base::Error silent_body_error(const std::string& url, std::chrono::seconds silent_for) {
  HttpError e;
  e.kind = HttpError::Kind::Body;
  e.timeout = true;
  e.url = url;
  e.silent_for = silent_for;
  e.message = fmt::format("error reading response body from {}: nothing more arrived within {}s", redacted_url(url),
                          silent_for.count());
  std::string message = e.message;
  return base::Error::of(std::move(e), std::move(message));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> StreamingResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

base::Stream<Result<std::string>> StreamingResponse::lines() && {
  return base::Stream<Result<std::string>>(
      [chunks = std::move(body), buf = std::string(), start = std::size_t{0}, scanned = std::size_t{0},
       ended = false](const CancellationToken& token) mutable -> std::optional<Result<std::string>> {
        for (;;) {
          if (const auto nl = buf.find('\n', scanned); nl != std::string::npos) {
            std::string line = buf.substr(start, nl - start);
            if (line.ends_with('\r')) line.pop_back();
            start = scanned = nl + 1;
            return line;
          }
          scanned = buf.size();
          if (ended) {
            if (start == buf.size()) return std::nullopt;
            std::string tail = buf.substr(start);
            start = scanned = buf.size();
            return tail;
          }
          auto chunk = chunks.next(token);
          if (!chunk) {
            if (token.is_cancelled()) return std::nullopt;  // interrupted, not finished
            ended = true;
            continue;
          }
          if (!*chunk) {
            ended = true;
            buf.clear();
            start = scanned = 0;
            return chunk;
          }
          buf.erase(0, start);
          scanned -= start;
          start = 0;
          buf += **chunk;
        }
      });
}

HttpClient::HttpClient(HttpClientOptions options)
    : state_(std::make_shared<detail::HttpClientState>(std::move(options))) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const CancellationToken& token) const {
  auto t = NUVEX_TRY(open(state_, request, token));
  t->hold_body_within(request.max_body_bytes.value_or(kDefaultMaxBodyBytes));
  NUVEX_TRY(t->drive(nullptr, [] { return false; }));
  if (t->failure) return std::unexpected(std::move(*t->failure));
  return HttpResponse{
      .status = t->status, .headers = std::move(t->headers), .body = std::move(t->pending), .url = t->url()};
}

Result<StreamingResponse> HttpClient::send_streaming(const HttpRequest& request, const CancellationToken& token) const {
  auto t = NUVEX_TRY(open(state_, request, token));
  const int status = t->status;
  Headers headers = std::move(t->headers);
  std::string url = t->url();
  return StreamingResponse{
      .status = status, .headers = std::move(headers), .url = std::move(url), .body = body_stream(std::move(t))};
}

Result<void> error_for_status(const HttpResponse& response) { return status_check(response.status, response.url); }

Result<void> error_for_status(const StreamingResponse& response) { return status_check(response.status, response.url); }

}  // namespace nuvex::net
