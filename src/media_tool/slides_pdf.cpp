#include "media_tool/slides_pdf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <utf8proc.h>

#include "media_tool/bounded_work.hpp"
#include "media_tool/confine.hpp"
#include "media_tool/picture.hpp"
#include "media_tool/read_input.hpp"

namespace vestrel {

namespace {

constexpr int kPageLimit = 100;
constexpr std::size_t kPageText = 20000;
constexpr std::size_t kRecognizeAtMost = 19;
// A page's text, and its picture, are made within these: forms drawing
// forms let a page of a few hundred bytes ask for millions of drawings,
// which Poppler would walk for as long as they take.
constexpr WorkBounds kPageWork{.cpu_seconds = 10,
                               .memory_bytes = std::size_t{1} << 30,
                               .result_bytes = std::size_t{64} << 20,
                               .wall_seconds = 120};

bool white_space(utf8proc_int32_t c) {
  if (c == '\t' || c == '\n' || c == 0x0b || c == 0x0c || c == '\r' || c == 0x85) return true;
  const auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// The byte offsets where each character of `text` starts, and its end.
struct Decoded {
  std::vector<std::size_t> at;
  std::vector<utf8proc_int32_t> code;
};

Decoded decode(std::string_view text) {
  Decoded d;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) n = 1, c = 0xfffd;
    d.at.push_back(i);
    d.code.push_back(c);
    i += static_cast<std::size_t>(n);
  }
  d.at.push_back(text.size());
  return d;
}

// The page's media box rendered for recognition, as the picture's width
// and height (native ints) followed by its RGB rows.
Result<std::string> render(poppler::page& page) {
  const poppler::rectf box = page.page_rect(poppler::media_box);
  const double scale = render_scale(box.width(), box.height());
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  const poppler::image rendered = renderer.render_page(&page, 72.0 * scale, 72.0 * scale);
  if (!rendered.is_valid() || rendered.width() <= 0 || rendered.height() <= 0) return fail("PDF rasterization failed");
  const int width = rendered.width();
  const int height = rendered.height();
  std::string out(2 * sizeof(int) + static_cast<std::size_t>(width) * height * 3, '\0');
  std::memcpy(out.data(), &width, sizeof(int));
  std::memcpy(out.data() + sizeof(int), &height, sizeof(int));
  auto* rgb = reinterpret_cast<std::uint8_t*>(out.data() + 2 * sizeof(int));
  for (int y = 0; y < height; ++y) {
    // Premultiplied BGRA words over the renderer's white paper.
    const auto* row = reinterpret_cast<const std::uint8_t*>(rendered.const_data() + static_cast<std::ptrdiff_t>(y) * rendered.bytes_per_row());
    for (int x = 0; x < width; ++x) {
      auto* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      const unsigned a = row[x * 4 + 3];
      for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(std::min(255u, row[x * 4 + 2 - k] + (255 - a)));
    }
  }
  return out;
}

}  // namespace

std::string trim_text(std::string_view text) {
  const Decoded d = decode(text);
  std::size_t first = 0;
  std::size_t last = d.code.size();
  while (first < last && white_space(d.code[first])) ++first;
  while (last > first && white_space(d.code[last - 1])) --last;
  return std::string(text.substr(d.at[first], d.at[last] - d.at[first]));
}

std::string first_graphemes(std::string_view text, std::size_t count) {
  const Decoded d = decode(text);
  std::size_t graphemes = 0;
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < d.code.size(); ++i) {
    if (i == 0 || utf8proc_grapheme_break_stateful(d.code[i - 1], d.code[i], &state)) {
      if (graphemes == count) return std::string(text.substr(0, d.at[i]));
      ++graphemes;
    }
  }
  return std::string(text);
}

std::size_t grapheme_count(std::string_view text) {
  const Decoded d = decode(text);
  std::size_t graphemes = 0;
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < d.code.size(); ++i)
    if (i == 0 || utf8proc_grapheme_break_stateful(d.code[i - 1], d.code[i], &state)) ++graphemes;
  return graphemes;
}

double render_scale(double width, double height) { return std::min(1800.0 / std::max(width, height), 2.0); }

Result<Json> run_pdf(const Invocation& job, Recognizer recognizer) {
  const bool recognize = recognizer != nullptr;
  // Poppler's complaints about a damaged file would land on standard error
  // before the one failure line.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  static constexpr const char* kRefusal = "Readable PDF of1\u2013100pages inside project required";
  if (!inside(job.root.path(), job.input) || lowercase_extension(job.input) != "pdf") return fail(kRefusal);
  auto fd = open_regular(job.root, job.input);
  if (!fd) return fail(kRefusal);
  std::string bytes = VESTREL_TRY(read_all(*fd, static_cast<std::size_t>(INT32_MAX) - 1));
  if (bytes.size() >= static_cast<std::size_t>(INT32_MAX)) return fail(kRefusal);
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document || document->is_locked()) return fail(kRefusal);
  const int count = document->pages();
  if (count < 1 || count > kPageLimit) return fail(kRefusal);

  Json pages = Json::array();
  for (int index = 0; index < count; ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) return fail("PDF page missing");
    std::string text = VESTREL_TRY(run_bounded(
        [&]() -> Result<std::string> {
          const poppler::byte_array utf8 =
              page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
          return std::string(utf8.begin(), utf8.end());
        },
        kPageWork, "PDF page text", "PDF page text unreadable"));
    // Poppler ends a page's text with a form feed, a page break of its own.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    if (recognize && grapheme_count(trim_text(text)) <= kRecognizeAtMost) {
      const std::string rendered = VESTREL_TRY(run_bounded([&] { return render(*page); }, kPageWork,
                                                           "PDF page rendering", "PDF rasterization failed"));
      Picture picture;
      if (rendered.size() < 2 * sizeof(int)) return fail("PDF rasterization failed");
      std::memcpy(&picture.width, rendered.data(), sizeof(int));
      std::memcpy(&picture.height, rendered.data() + sizeof(int), sizeof(int));
      picture.rgb.assign(rendered.begin() + 2 * sizeof(int), rendered.end());
      if (picture.width <= 0 || picture.height <= 0 ||
          picture.rgb.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
        return fail("PDF rasterization failed");
      text = VESTREL_TRY(recognizer(picture, job.program));
    }
    pages.push_back(Json{{"number", index + 1}, {"text", first_graphemes(text, kPageText)}});
  }
  Json result = Json::object();
  result["pages"] = std::move(pages);
  result["count"] = count;
  result["recognized"] = recognize;
  result["local"] = true;
  return result;
}

}  // namespace vestrel
