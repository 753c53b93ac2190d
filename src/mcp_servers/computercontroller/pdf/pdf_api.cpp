#include "mcp_servers/computercontroller/pdf/pdf_api.hpp"

#include <dlfcn.h>

#include <memory>
#include <type_traits>

namespace nuvex::mcp_servers::computercontroller::pdf {

namespace {

std::string last_dl_error(const char* fallback) {
  const char* text = ::dlerror();
  return text ? text : fallback;
}

base::Result<std::unique_ptr<const QpdfApi>> load_qpdf(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::fail("qpdf could not be loaded: " + last_dl_error(library));
  auto api = std::make_unique<QpdfApi>();
#define NUVEX_QPDF_RESOLVE(name)                                                     \
  api->name = reinterpret_cast<decltype(api->name)>(::dlsym(handle, "qpdf_" #name)); \
  if (!api->name) {                                                                  \
    std::string reason = last_dl_error("qpdf_" #name " is missing");                 \
    ::dlclose(handle);                                                               \
    return base::fail("qpdf could not be loaded: " + reason);                        \
  }
  NUVEX_QPDF_FUNCTIONS(NUVEX_QPDF_RESOLVE)
#undef NUVEX_QPDF_RESOLVE
  return api;
}

void ignore_poppler_message(const std::string&, void*) {}

base::Result<std::unique_ptr<const PopplerApi>> load_poppler(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::fail("Poppler could not be loaded: " + last_dl_error(library));
  auto api = std::make_unique<PopplerApi>();
  bool complete = true;
  auto resolve = [&](auto& member, const char* symbol) {
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(::dlsym(handle, symbol));
    complete = complete && member;
  };
  resolve(api->load_from_raw_data,
          "_ZN7poppler8document18load_from_raw_dataEPKciRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_");
  resolve(api->pages, "_ZNK7poppler8document5pagesEv");
  resolve(api->create_page, "_ZNK7poppler8document11create_pageEi");
  resolve(api->page_text, "_ZNK7poppler4page4textERKNS_9rectangleIdEENS0_16text_layout_enumE");
  resolve(api->to_utf8, "_ZNK7poppler7ustring7to_utf8Ev");
  resolve(api->destroy_document, "_ZN7poppler8documentD1Ev");
  resolve(api->destroy_page, "_ZN7poppler4pageD1Ev");
  resolve(api->set_debug_error_function,
          "_ZN7poppler24set_debug_error_functionEPFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPvES8_");
  if (!complete) {
    std::string reason = last_dl_error("a function is missing");
    ::dlclose(handle);
    return base::fail("Poppler could not be loaded: " + reason);
  }
  // Poppler reports damaged files on standard error, which belongs to the
  // MCP transport's peer or the terminal; the tool reports what it could
  // not read itself.
  api->set_debug_error_function(ignore_poppler_message, nullptr);
  return api;
}

}  // namespace

base::Result<const QpdfApi*> qpdf_api() {
  static const auto* loaded = new base::Result<std::unique_ptr<const QpdfApi>>(load_qpdf("libqpdf.so.29"));
  if (!*loaded) return std::unexpected(loaded->error());
  return (*loaded)->get();
}

base::Result<const PopplerApi*> poppler_api() {
  static const auto* loaded = new base::Result<std::unique_ptr<const PopplerApi>>(load_poppler("libpoppler-cpp.so.0"));
  if (!*loaded) return std::unexpected(loaded->error());
  return (*loaded)->get();
}

}  // namespace nuvex::mcp_servers::computercontroller::pdf
