#include "mcp_servers/computercontroller/office/zip_api.hpp"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace nuvex::mcp_servers::computercontroller::office {

namespace {

std::string last_dl_error(const char* fallback) {
  const char* text = ::dlerror();
  return text ? text : fallback;
}

base::Result<std::unique_ptr<const ZipApi>> load_zip_api(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::fail("libzip could not be loaded: " + last_dl_error(library));
  auto api = std::make_unique<ZipApi>();
#define NUVEX_ZIP_RESOLVE(name)                                                    \
  api->name = reinterpret_cast<decltype(api->name)>(::dlsym(handle, "zip_" #name)); \
  if (!api->name) {                                                                \
    std::string reason = last_dl_error("zip_" #name " is missing");                \
    ::dlclose(handle);                                                             \
    return base::fail("libzip could not be loaded: " + reason);                    \
  }
  NUVEX_ZIP_FUNCTIONS(NUVEX_ZIP_RESOLVE)
#undef NUVEX_ZIP_RESOLVE
  return api;
}

}  // namespace

base::Result<const ZipApi*> zip_api() {
  // Never destroyed: a tool call on another thread may still be using it
  // while the program exits.
  static const auto* loaded = new base::Result<std::unique_ptr<const ZipApi>>(load_zip_api("libzip.so.4"));
  if (!*loaded) return std::unexpected(loaded->error());
  return (*loaded)->get();
}

}  // namespace nuvex::mcp_servers::computercontroller::office
