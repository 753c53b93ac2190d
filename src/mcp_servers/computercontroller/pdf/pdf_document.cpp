#include "mcp_servers/computercontroller/pdf/pdf_document.hpp"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "mcp_servers/computercontroller/office/image.hpp"
#include "mcp_servers/computercontroller/pdf/pdf_api.hpp"
#include "mcp_servers/computercontroller/pdf/bounded_text.hpp"

namespace nuvex::mcp_servers::computercontroller::pdf {

struct PdfDocument::State {
  const QpdfApi* q = nullptr;
  qpdf_data data = nullptr;
  // Read in place by both libraries; it outlives them.
  std::string bytes;

  ~State() {
    if (data) q->cleanup(&data);
  }

  std::string take_error() {
    qpdf_error e = q->get_error(data);
    const char* detail = e ? q->get_error_message_detail(data, e) : nullptr;
    return detail && *detail ? detail : "the PDF reader failed";
  }

  std::optional<std::string> name_of(qpdf_oh oh) {
    if (!q->oh_is_name(data, oh)) return std::nullopt;
    return std::string(q->oh_get_name(data, oh));
  }

  long long integer(qpdf_oh dict, const char* key) {
    if (!q->oh_has_key(data, dict, key)) return 0;
    qpdf_oh value = q->oh_get_key(data, dict, key);
    return q->oh_is_integer(data, value) ? q->oh_get_int_value(data, value) : 0;
  }

  // The stream's data at `level`, or nullopt when the reader cannot decode
  // it that far.
  std::optional<std::string> stream_data(qpdf_oh stream, qpdf_stream_decode_level_e level) {
    QPDF_BOOL filtered = QPDF_FALSE;
    unsigned char* buffer = nullptr;
    std::size_t length = 0;
    QPDF_ERROR_CODE code = q->oh_get_stream_data(data, stream, level, &filtered, &buffer, &length);
    std::optional<std::string> out;
    if (!(code & QPDF_ERRORS) && (filtered || level == qpdf_dl_none) && buffer)
      out.emplace(reinterpret_cast<const char*>(buffer), length);
    else if (!(code & QPDF_ERRORS) && (filtered || level == qpdf_dl_none))
      out.emplace();
    std::free(buffer);
    if (code & QPDF_ERRORS) (void)take_error();
    return out;
  }
};

namespace {

// Whether the zlib stream in `raw` inflates to more than `limit` bytes. The
// output is counted and dropped, so a small stream that claims gigabytes
// costs no memory. A damaged stream counts what it gave before the damage.
bool inflates_past(std::string_view raw, std::uint64_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(raw.size(), UINT_MAX));
  unsigned char out[65536];
  std::uint64_t total = 0;
  bool past = false;
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    int rc = inflate(&z, Z_NO_FLUSH);
    total += sizeof out - z.avail_out;
    if (total > limit) {
      past = true;
      break;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return past;
}

struct PopplerDocument {
  const PopplerApi* api;
  void* doc;
  ~PopplerDocument() {
    if (doc) {
      api->destroy_document(doc);
      ::operator delete(doc);
    }
  }
};

}  // namespace

PdfDocument::PdfDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

base::Result<PdfDocument> PdfDocument::open(std::string bytes) {
  const QpdfApi* q = NUVEX_TRY(qpdf_api());
  auto state = std::make_unique<State>();
  state->q = q;
  state->bytes = std::move(bytes);
  state->data = q->init();
  q->silence_errors(state->data);
  q->set_suppress_warnings(state->data, QPDF_TRUE);
  QPDF_ERROR_CODE code =
      q->read_memory(state->data, "PDF file", state->bytes.data(), state->bytes.size(), "");
  if (code & QPDF_ERRORS) return base::fail(state->take_error());
  if (q->get_num_pages(state->data) < 0) return base::fail(state->take_error());
  return PdfDocument(std::move(state));
}

base::Result<std::vector<std::string>> PdfDocument::page_texts() {
  const PopplerApi* api = NUVEX_TRY(poppler_api());
  const std::string& bytes = state_->bytes;
  std::string no_password;
  PopplerDocument doc{api, api->load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()), no_password, no_password)};
  if (!doc.doc) return base::fail("the text reader cannot read the file");
  // A page that cannot be made has no text.
  return read_pages_bounded(api->pages(doc.doc), [&](int i) {
    void* page = api->create_page(doc.doc, i);
    if (!page) return std::string();
    PopplerText text = api->page_text(page, PopplerRect{}, kRawOrderLayout);
    std::vector<char> utf8 = api->to_utf8(&text);
    api->destroy_page(page);
    ::operator delete(page);
    return std::string(utf8.begin(), utf8.end());
  }, TextBounds{});
}

base::Result<void> PdfDocument::for_each_image(const std::function<base::Result<void>(PdfImage&)>& sink) {
  State& s = *state_;
  const QpdfApi& q = *s.q;
  qpdf_data d = s.data;
  int pages = q.get_num_pages(d);
  for (int i = 0; i < pages; ++i) {
    const int number = i + 1;
    qpdf_oh page = q.get_page_n(d, static_cast<std::size_t>(i));
    if (q.has_error(d)) return base::fail(fmt::format("Failed to get page {}: {}", number, s.take_error()));
    if (!q.oh_is_dictionary(d, page))
      return base::fail(fmt::format("Failed to get page dict {}: {}", number, q.oh_get_type_name(d, page)));

    // Resources given on the page or inherited from the page tree above it.
    qpdf_oh node = page;
    qpdf_oh resources = 0;
    bool found = false;
    for (int depth = 0; depth < 64; ++depth) {
      if (q.oh_has_key(d, node, "/Resources")) {
        resources = q.oh_get_key(d, node, "/Resources");
        found = !q.oh_is_null(d, resources);
        break;
      }
      if (!q.oh_has_key(d, node, "/Parent")) break;
      node = q.oh_get_key(d, node, "/Parent");
      if (!q.oh_is_dictionary(d, node)) break;
    }
    if (!found) return base::fail("Failed to get Resources: the page has no Resources entry");
    if (!q.oh_is_dictionary(d, resources)) {
      if (q.oh_is_indirect(d, resources))
        return base::fail(std::string("Resource reference is not a dictionary: ") + q.oh_get_type_name(d, resources));
      return base::fail("Resources is neither dictionary nor reference");
    }
    qpdf_oh xobjects = q.oh_get_key(d, resources, "/XObject");
    if (!q.oh_is_dictionary(d, xobjects)) {
      q.oh_release_all(d);
      continue;
    }
    std::vector<std::string> keys;
    q.oh_begin_dict_key_iter(d, xobjects);
    while (q.oh_dict_more_keys(d)) keys.emplace_back(q.oh_dict_next_key(d));

    for (const std::string& key : keys) {
      qpdf_oh value = q.oh_get_key(d, xobjects, key.c_str());
      if (!q.oh_is_indirect(d, value)) return base::fail("Failed to get XObject reference");
      if (!q.oh_is_stream(d, value)) continue;
      qpdf_oh dict = q.oh_get_dict(d, value);
      if (s.name_of(q.oh_get_key(d, dict, "/Subtype")) != "/Image") continue;

      PdfImage image;
      image.page = number;
      image.object_id = q.oh_get_object_id(d, value);
      image.resource_name = base::to_valid_utf8(std::string_view(key).substr(1));
      image.width = s.integer(dict, "/Width");
      image.height = s.integer(dict, "/Height");
      image.bits_per_component = s.integer(dict, "/BitsPerComponent");

      // The filters, outermost first; a filter that is not a name is unknown.
      qpdf_oh filter = q.oh_get_key(d, dict, "/Filter");
      std::vector<std::string> filters;
      bool known_filters = true;
      if (auto name = s.name_of(filter)) {
        filters.push_back(*name);
      } else if (q.oh_is_array(d, filter)) {
        int n = q.oh_get_array_n_items(d, filter);
        for (int k = 0; k < n; ++k) {
          auto item = s.name_of(q.oh_get_array_item(d, filter, k));
          if (!item) known_filters = false;
          filters.push_back(item.value_or(""));
        }
      } else if (!q.oh_is_null(d, filter)) {
        known_filters = false;
      }

      std::optional<std::string> raw = s.stream_data(value, qpdf_dl_none);
      if (!raw) continue;
      if (!filters.empty() && filters.front() == "/FlateDecode" && inflates_past(*raw, kMaxStreamBytes))
        return base::fail(fmt::format("the image stream inflates to more than {} bytes", kMaxStreamBytes));

      const std::string last = filters.empty() ? std::string() : filters.back();
      std::optional<std::string> data;
      if (known_filters && (last == "/DCTDecode" || last == "/JPXDecode")) {
        // The encoded picture itself: every filter but the codec undone.
        image.extension = last == "/DCTDecode" ? ".jpg" : ".jp2";
        if (filters.size() == 1) {
          data = std::move(raw);
        } else {
          qpdf_oh outer = q.oh_new_stream(d);
          qpdf_oh outer_filters = q.oh_new_array(d);
          for (int k = 0; k + 1 < static_cast<int>(filters.size()); ++k)
            q.oh_append_item(d, outer_filters, q.oh_get_array_item(d, filter, k));
          qpdf_oh parms = q.oh_get_key(d, dict, "/DecodeParms");
          qpdf_oh outer_parms = q.oh_new_null(d);
          if (q.oh_is_array(d, parms)) {
            outer_parms = q.oh_new_array(d);
            for (int k = 0; k + 1 < static_cast<int>(filters.size()); ++k)
              q.oh_append_item(d, outer_parms, q.oh_get_array_item(d, parms, k));
          }
          q.oh_replace_stream_data(d, outer, reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                                   outer_filters, outer_parms);
          data = s.stream_data(outer, qpdf_dl_generalized);
        }
      } else {
        data = s.stream_data(value, qpdf_dl_generalized);
        auto colour = s.name_of(q.oh_get_key(d, dict, "/ColorSpace"));
        bool flate = filters.size() == 1 && last == "/FlateDecode";
        bool png_colour = colour == "/DeviceRGB" || colour == "/DeviceGray";
        image.extension = filters.empty()                     ? ".raw"
                          : !known_filters                    ? ".raw"
                          : last == "/JBIG2Decode"            ? ".jbig2"
                          : last == "/CCITTFaxDecode"         ? ".tiff"
                          : flate && png_colour               ? ".png"
                                                              : ".raw";
        if (data && image.extension == ".png") {
          // Samples become a PNG file only when they are what PNG holds
          // directly; others are kept as the raw samples they are.
          int components = colour == "/DeviceRGB" ? 3 : 1;
          std::optional<std::string> png;
          if (image.bits_per_component == 8 && image.width > 0 && image.height > 0 && image.width <= INT_MAX &&
              image.height <= INT_MAX) {
            auto encoded = office::encode_png(*data, static_cast<int>(image.width), static_cast<int>(image.height),
                                              components);
            if (encoded) png = std::move(*encoded);
          }
          if (png) data = std::move(png);
          else image.extension = ".raw";
        }
      }
      if (!data) continue;
      image.data = std::move(*data);
      NUVEX_TRY(sink(image));
    }
    q.oh_release_all(d);
  }
  return {};
}

}  // namespace nuvex::mcp_servers::computercontroller::pdf
