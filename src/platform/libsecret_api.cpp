#include "platform/libsecret_api.hpp"

#include <dlfcn.h>

#include <string>

namespace nuvex::platform {

namespace {

std::string load_error(const char* fallback) {
  const char* reason = ::dlerror();
  return std::string("libsecret could not be loaded: ") + (reason ? reason : fallback);
}

}  // namespace

base::Expected<std::unique_ptr<const LibsecretApi>, std::string> load_libsecret_api(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(load_error(library));
  auto api = std::make_unique<LibsecretApi>();
  // dlsym on the handle also searches the libraries it pulled in (GLib, GIO).
#define NUVEX_LIBSECRET_RESOLVE(name)                                        \
  api->name = reinterpret_cast<decltype(api->name)>(::dlsym(handle, #name)); \
  if (!api->name) {                                                          \
    std::string error = load_error(#name " is missing");                     \
    ::dlclose(handle);                                                       \
    return std::unexpected(std::move(error));                                \
  }
  NUVEX_LIBSECRET_FUNCTIONS(NUVEX_LIBSECRET_RESOLVE)
#undef NUVEX_LIBSECRET_RESOLVE
  return api;
}

base::Expected<const LibsecretApi*, std::string> libsecret_api() {
  // A function-local static: C++ runs its initialiser once even when threads
  // race to the first call, and the others wait for it.
  static const base::Expected<std::unique_ptr<const LibsecretApi>, std::string> loaded =
      load_libsecret_api("libsecret-1.so.0");
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->get();
}

}  // namespace nuvex::platform
