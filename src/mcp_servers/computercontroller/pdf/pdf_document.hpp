#pragma once

// A PDF file as the PDF tool reads it: the text of each page (Poppler) and
// the images its pages draw (qpdf), with the data of each image stream
// decoded as far as a file of its kind needs. Decoding is bounded: no
// stream is inflated past kMaxStreamBytes.
//
// A PdfDocument is a value that one thread uses at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::pdf {

inline constexpr std::uint64_t kMaxFileBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxStreamBytes = 256ull << 20;

struct PdfImage {
  int page = 0;  // from 1
  int object_id = 0;
  std::string resource_name;  // the XObject key without its "/"
  // ".jpg" and ".jp2" hold the encoded picture; ".png" a PNG file; the
  // others the decoded stream data.
  std::string extension;
  long long width = 0;
  long long height = 0;
  long long bits_per_component = 0;
  std::string data;
};

class PdfDocument {
 public:
  // Parses the PDF in `bytes`; the error is the reader's text.
  static base::Result<PdfDocument> open(std::string bytes);

  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  // The text of each page in order; an empty text for a page that has none
  // or cannot be read. Fails when the text reader cannot take the file, or
  // a page's text takes more than a bounded amount of work to read (it is
  // read in a child process, `read_pages_bounded`).
  base::Result<std::vector<std::string>> page_texts();

  // Hands each image of each page, in page order, to `sink`. Ends at the
  // first structural fault of a page (its error is the tool's message, such
  // as "Failed to get Resources: ...") or the first error of `sink`; images
  // that cannot be decoded are skipped. An image stream that inflates past
  // kMaxStreamBytes fails with "the image stream inflates to more than ...".
  base::Result<void> for_each_image(const std::function<base::Result<void>(PdfImage&)>& sink);

  struct State;

 private:
  explicit PdfDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nuvex::mcp_servers::computercontroller::pdf
