#pragma once

// libsecret and the GLib libraries under it, opened with dlopen the first
// time the Secret Service is asked for an item. Linking them would load GLib,
// GIO and their dependencies into every run of the program; a machine
// without a session bus never needs them at all. Only the headers' types and
// constants are used at compile time; every call goes through this table.

#include <libsecret/secret.h>

#include <expected>
#include <memory>
#include <string>

#include "base/expected.hpp"

namespace nuvex::platform {

// The functions called, by their C names.
#define NUVEX_LIBSECRET_FUNCTIONS(X)    \
  X(secret_schema_new)                  \
  X(secret_password_lookup_binary_sync) \
  X(secret_password_store_binary_sync)  \
  X(secret_password_clear_sync)         \
  X(secret_value_new)                   \
  X(secret_value_get)                   \
  X(secret_value_unref)                 \
  X(secret_error_get_quark)             \
  X(g_cancellable_new)                  \
  X(g_cancellable_cancel)               \
  X(g_object_unref)                     \
  X(g_error_free)                       \
  X(g_dbus_error_quark)                 \
  X(g_io_error_quark)

struct LibsecretApi {
#define NUVEX_LIBSECRET_MEMBER(name) decltype(&::name) name = nullptr;
  NUVEX_LIBSECRET_FUNCTIONS(NUVEX_LIBSECRET_MEMBER)
#undef NUVEX_LIBSECRET_MEMBER
};

// The process-wide table, loaded on the first call; the error is "libsecret
// could not be loaded: <dlopen's or dlsym's reason>". Thread-safe: concurrent
// first calls wait for one load, and the outcome (table or error) is kept for
// the life of the process, so a failed load is not retried.
base::Expected<const LibsecretApi*, std::string> libsecret_api();

// Opens `library` and resolves the table from it and its dependencies,
// without caching; the handle is never closed. `libsecret_api()` calls it
// with "libsecret-1.so.0".
base::Expected<std::unique_ptr<const LibsecretApi>, std::string> load_libsecret_api(const char* library);

}  // namespace nuvex::platform
