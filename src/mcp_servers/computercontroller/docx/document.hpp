#pragma once

// A Word document (.docx) as the document tool changes it: the body-level
// paragraphs of its main part read and added, matching paragraphs replaced
// in place, and pictures added as parts of their own. Only the parts a
// change needs (the main part; for a picture also its relationships, the
// content types and the picture) are written anew; the rest of the package
// stays as it was, tables, sections and pictures included.
//
// A DocxDocument is a value that one thread uses at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::docx {

enum class Alignment { Left, Center, Right, Justified };

// How new paragraphs are styled.
struct DocxStyle {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  std::optional<std::uint32_t> size;  // half-points, written as given
  std::optional<std::string> color;   // hex, written as given
  std::optional<Alignment> alignment;
};

struct BodyParagraph {
  std::string style_id;  // empty without a paragraph style
  std::string text;      // the text of its runs
};

class DocxDocument {
 public:
  // The package in `bytes`; fails when it is not a package with a main
  // document part (the reason is the package's or the parser's).
  static base::Result<DocxDocument> open(std::string bytes);
  // A new document with an empty body.
  static base::Result<DocxDocument> create();

  DocxDocument(DocxDocument&&) noexcept;
  DocxDocument& operator=(DocxDocument&&) noexcept;
  ~DocxDocument();

  std::vector<BodyParagraph> paragraphs() const;

  // One paragraph per line of `content` that is not blank, added at the end
  // of the body; `style_id` becomes each one's paragraph style when given.
  void append_lines(std::string_view content, const std::optional<DocxStyle>& style,
                    const std::optional<std::string>& style_id);

  // Puts the paragraphs of `content` in place of each body-level paragraph
  // whose text contains `old_text`; the number of paragraphs replaced.
  std::size_t replace_paragraphs(std::string_view old_text, std::string_view content,
                                 const std::optional<DocxStyle>& style);

  // Adds, at the end of the body, a caption paragraph holding `caption`
  // whole when it is not blank, then a paragraph with the PNG `png` drawn
  // inline at `extent_emu` (width, height in English Metric Units).
  base::Result<void> append_picture(std::string png, std::uint64_t width_emu, std::uint64_t height_emu,
                                    std::string_view caption, const std::optional<DocxStyle>& style);

  // The package bytes with the changes made.
  base::Result<std::string> finish() &&;

  struct State;

 private:
  explicit DocxDocument(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nuvex::mcp_servers::computercontroller::docx
