#pragma once

// libzip, opened with dlopen the first time an office package is read.
// Linked, it would load its TLS and compression libraries into every run of
// the program, including the many that never open a document. Only
// <zip.h>'s types and constants are used at compile time; every call goes
// through this table.

#include <zip.h>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

// The functions of libzip this program calls, by their names without the
// `zip_` prefix.
#define NUVEX_ZIP_FUNCTIONS(X) \
  X(error_init)                \
  X(error_fini)                \
  X(error_strerror)            \
  X(get_error)                 \
  X(source_buffer_create)      \
  X(source_buffer)             \
  X(source_keep)               \
  X(source_free)               \
  X(source_open)               \
  X(source_read)               \
  X(source_seek)               \
  X(source_tell)               \
  X(source_close)              \
  X(source_error)              \
  X(open_from_source)          \
  X(get_num_entries)           \
  X(get_name)                  \
  X(stat_index)                \
  X(fopen_index)               \
  X(fread)                     \
  X(fclose)                    \
  X(source_zip)                \
  X(file_add)                  \
  X(file_set_mtime)            \
  X(file_get_external_attributes) \
  X(file_set_external_attributes) \
  X(close)                     \
  X(discard)

struct ZipApi {
#define NUVEX_ZIP_MEMBER(name) decltype(&::zip_##name) name = nullptr;
  NUVEX_ZIP_FUNCTIONS(NUVEX_ZIP_MEMBER)
#undef NUVEX_ZIP_MEMBER
};

// The loaded table, or why libzip could not be loaded ("libzip could not be
// loaded: <reason>"). Loaded once per process; later calls return the same.
base::Result<const ZipApi*> zip_api();

}  // namespace nuvex::mcp_servers::computercontroller::office
