#pragma once

// qpdf (objects, pages, streams) and Poppler's C++ library (page text),
// opened with dlopen the first time a PDF is read: linked, the two would
// load some forty shared objects (fonts, colour management, crypto) into
// every run of the program. qpdf is used through its C interface, <qpdf/qpdf-c.h>
// giving the types and constants. Of Poppler's C++ interface only a handful
// of members are called, looked up by their mangled names and called with
// the object as first argument, as the C++ ABI passes it.

#include <qpdf/qpdf-c.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::pdf {

#define NUVEX_QPDF_FUNCTIONS(X)   \
  X(init)                         \
  X(cleanup)                      \
  X(silence_errors)               \
  X(set_suppress_warnings)        \
  X(read_memory)                  \
  X(has_error)                    \
  X(get_error)                    \
  X(get_error_message_detail)     \
  X(get_num_pages)                \
  X(get_page_n)                   \
  X(oh_release_all)               \
  X(oh_has_key)                   \
  X(oh_get_key)                   \
  X(oh_is_dictionary)             \
  X(oh_is_stream)                 \
  X(oh_is_indirect)               \
  X(oh_is_name)                   \
  X(oh_is_array)                  \
  X(oh_is_integer)                \
  X(oh_is_null)                   \
  X(oh_get_name)                  \
  X(oh_get_int_value)             \
  X(oh_get_object_id)             \
  X(oh_get_type_name)             \
  X(oh_get_array_n_items)         \
  X(oh_get_array_item)            \
  X(oh_get_dict)                  \
  X(oh_begin_dict_key_iter)       \
  X(oh_dict_more_keys)            \
  X(oh_dict_next_key)             \
  X(oh_get_stream_data)           \
  X(oh_new_stream)                \
  X(oh_new_array)                 \
  X(oh_new_null)                  \
  X(oh_append_item)               \
  X(oh_replace_stream_data)

struct QpdfApi {
#define NUVEX_QPDF_MEMBER(name) decltype(&::qpdf_##name) name = nullptr;
  NUVEX_QPDF_FUNCTIONS(NUVEX_QPDF_MEMBER)
#undef NUVEX_QPDF_MEMBER
};

// The four coordinates of Poppler's `rectf`; all zero means the whole page.
struct PopplerRect {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Poppler's text_layout_enum: words in the order the content draws them
// (as a walk of the text operators meets them), without the spaces that
// would place them where they stand on the page.
inline constexpr int kRawOrderLayout = 1;

// UTF-16 text as Poppler's `ustring` holds it (a std::basic_string of
// 16-bit units without members of its own).
using PopplerText = std::basic_string<unsigned short>;

struct PopplerApi {
  // document::load_from_raw_data(data, length, owner password, user password)
  void* (*load_from_raw_data)(const char*, int, const std::string&, const std::string&) = nullptr;
  int (*pages)(const void* document) = nullptr;
  void* (*create_page)(const void* document, int index) = nullptr;
  // page::text(rect, layout); the layout is Poppler's text_layout_enum.
  PopplerText (*page_text)(const void* page, const PopplerRect& rect, int layout) = nullptr;
  std::vector<char> (*to_utf8)(const PopplerText* text) = nullptr;
  void (*destroy_document)(void* document) = nullptr;
  void (*destroy_page)(void* page) = nullptr;
  void (*set_debug_error_function)(void (*)(const std::string&, void*), void*) = nullptr;
};

// The loaded tables, or why the library could not be loaded ("qpdf could
// not be loaded: <reason>"). Each is loaded once per process.
base::Result<const QpdfApi*> qpdf_api();
base::Result<const PopplerApi*> poppler_api();

}  // namespace nuvex::mcp_servers::computercontroller::pdf
