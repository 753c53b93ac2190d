#pragma once

// libcurl, opened with dlopen the first time a URL is parsed or a request is
// sent. Linking it would load some thirty shared objects (TLS, HTTP/2, LDAP,
// Kerberos, ...) into every run of the program, including those that never
// touch the network. Only <curl/curl.h>'s types and constants are used at
// compile time; every call goes through this table.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace nuvex::net {

// The functions of libcurl this program calls, by their names without the
// `curl_` prefix.
#define NUVEX_CURL_FUNCTIONS(X) \
  X(global_init)                \
  X(free)                       \
  X(slist_append)               \
  X(slist_free_all)             \
  X(easy_init)                  \
  X(easy_cleanup)               \
  X(easy_setopt)                \
  X(easy_getinfo)               \
  X(easy_strerror)              \
  X(multi_init)                 \
  X(multi_cleanup)              \
  X(multi_add_handle)           \
  X(multi_remove_handle)        \
  X(multi_perform)              \
  X(multi_poll)                 \
  X(multi_wakeup)               \
  X(multi_info_read)            \
  X(multi_strerror)             \
  X(share_init)                 \
  X(share_cleanup)              \
  X(share_setopt)               \
  X(url)                        \
  X(url_cleanup)                \
  X(url_dup)                    \
  X(url_set)                    \
  X(url_get)                    \
  X(url_strerror)                \
  X(mime_init)                   \
  X(mime_free)                   \
  X(mime_addpart)                \
  X(mime_name)                   \
  X(mime_filename)               \
  X(mime_type)                   \
  X(mime_data_cb)

// The OpenSSL functions that set client certificates and extra roots on the
// SSL_CTX curl hands to its set-up callback. They come from the libssl and
// libcrypto libcurl itself loaded: that SSL_CTX belongs to those copies, not
// to the libcrypto linked into this program for hashing.
#define NUVEX_CURL_OPENSSL_FUNCTIONS(X) \
  X(SSL_CTX_get_cert_store)             \
  X(SSL_CTX_use_certificate)            \
  X(SSL_CTX_use_PrivateKey)             \
  X(SSL_CTX_check_private_key)          \
  X(SSL_CTX_ctrl)                       \
  X(BIO_new_mem_buf)                    \
  X(BIO_free)                           \
  X(PEM_read_bio_X509)                  \
  X(PEM_read_bio_PrivateKey)            \
  X(X509_STORE_add_cert)                \
  X(X509_free)                          \
  X(EVP_PKEY_free)                      \
  X(ERR_clear_error)

struct CurlOpenSsl {
#define NUVEX_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  NUVEX_CURL_OPENSSL_FUNCTIONS(NUVEX_CURL_MEMBER)
#undef NUVEX_CURL_MEMBER
};

struct CurlApi {
#define NUVEX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  NUVEX_CURL_FUNCTIONS(NUVEX_CURL_MEMBER)
#undef NUVEX_CURL_MEMBER
  // Absent when libcurl is built on another TLS library.
  std::optional<CurlOpenSsl> openssl;
};

// The payload of the error when the library cannot be opened or lacks a
// function; its display text is "libcurl could not be loaded: <reason>".
struct CurlLoadError {
  std::string reason;  // dlopen's or dlsym's own text
};

// The process-wide table, loaded on the first call together with libcurl's
// global set-up (`curl_global_init`). Thread-safe: concurrent first calls
// wait for one load, and the outcome (table or error) is kept for the life
// of the process, so a failed load is not retried.
base::Result<const CurlApi*> curl_api();

// Starts the load of `curl_api()` on a thread of its own and returns at
// once: opening libcurl and the libraries it pulls in takes tens of
// milliseconds, which a program that will make requests can spend on its
// other start-up work. The first `curl_api()` call waits for that load and
// gets its outcome, as if it had made it.
void preload_curl_api();

// Waits until a load `preload_curl_api` started has ended; returns at once
// when none was started or it is done. The program calls it before it exits:
// libcurl's set-up initialises OpenSSL, whose exit handler frees what that
// set-up is still using, so a preload still running at exit would crash.
void await_curl_preload();

// Opens `library` and resolves the table from it, without caching; the
// handle is never closed. `curl_api()` calls it with "libcurl.so.4".
base::Result<std::unique_ptr<const CurlApi>> load_curl_api(const char* library);

}  // namespace nuvex::net
