#include "net/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/task_pool.hpp"

namespace nuvex::net {

namespace {

// The tasks a run's set-up spawns while libcurl loads (opening the session
// store, the first tool look-ups) with one to spare.
constexpr std::size_t kWorkersBeforeLoad = 3;

base::Error load_error(std::string reason) {
  std::string message = "libcurl could not be loaded: " + reason;
  return base::Error::of(CurlLoadError{std::move(reason)}, std::move(message));
}

std::string last_dl_error(const char* fallback) {
  const char* text = ::dlerror();
  return text ? text : fallback;
}

}  // namespace

base::Result<std::unique_ptr<const CurlApi>> load_curl_api(const char* library) {
  // RTLD_NOW: a library that lacks a symbol fails here, not in the middle of
  // a request. RTLD_LOCAL: libcurl's OpenSSL stays out of the global scope.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(load_error(last_dl_error(library)));
  auto api = std::make_unique<CurlApi>();
#define NUVEX_CURL_RESOLVE(name)                                                     \
  api->name = reinterpret_cast<decltype(api->name)>(::dlsym(handle, "curl_" #name)); \
  if (!api->name) {                                                                  \
    std::string reason = last_dl_error("curl_" #name " is missing");                 \
    ::dlclose(handle);                                                               \
    return std::unexpected(load_error(std::move(reason)));                           \
  }
  NUVEX_CURL_FUNCTIONS(NUVEX_CURL_RESOLVE)
#undef NUVEX_CURL_RESOLVE
  // dlsym on libcurl's handle also searches the libraries it pulled in.
  CurlOpenSsl openssl;
  bool complete = true;
#define NUVEX_CURL_RESOLVE_OPENSSL(name) \
  complete = complete && (openssl.name = reinterpret_cast<decltype(openssl.name)>(::dlsym(handle, #name)));
  NUVEX_CURL_OPENSSL_FUNCTIONS(NUVEX_CURL_RESOLVE_OPENSSL)
#undef NUVEX_CURL_RESOLVE_OPENSSL
  if (complete) api->openssl = openssl;
  ::dlerror();  // a missing OpenSSL function is not the caller's error
  return api;
}

base::Result<const CurlApi*> curl_api() {
  // A function-local static: C++ runs its initialiser once even when threads
  // race to the first call, and the others wait for it. It is never
  // destroyed: a transfer on a pool thread may still be ending while the
  // program exits.
  static const auto* loaded = [] {
    auto* api = new base::Result<std::unique_ptr<const CurlApi>>(load_curl_api("libcurl.so.4"));
    // libcurl's global set-up (OpenSSL's with it, which reads the system's
    // configuration file) is done with the load, so a preloading thread does
    // it beside the rest of the start-up instead of the first request. A
    // failed set-up shows up as a failing curl_easy_init.
    if (*api) (void)(**api)->global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  if (!*loaded) return std::unexpected(loaded->error());
  return (*loaded)->get();
}

namespace {
// The preloading threads not yet joined. Never destroyed, so a program that
// exits without waiting for them is not ended by a joinable thread's
// destructor.
std::mutex& preloads_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<std::thread>& preloads() {
  static auto* threads = new std::vector<std::thread>;
  return *threads;
}
}  // namespace

void preload_curl_api() {
  // Nothing waits for it but the first `curl_api()` call and the exit, and
  // the table it leaves is never destroyed. While the loader maps libcurl
  // and its dependencies it holds the lock every new thread needs for its
  // thread-local storage, so a task spawned meanwhile would wait for the
  // whole load just to get a thread: the pool's first workers start before.
  std::thread thread([] {
    base::start_idle_workers(kWorkersBeforeLoad);
    (void)curl_api();
  });
  const std::lock_guard lock(preloads_lock());
  preloads().push_back(std::move(thread));
}

void await_curl_preload() {
  // Joined rather than signalled: the thread's own exit runs OpenSSL's
  // clean-up of what it kept for that thread.
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(preloads_lock());
    threads.swap(preloads());
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace nuvex::net
