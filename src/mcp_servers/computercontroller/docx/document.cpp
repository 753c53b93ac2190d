#include "mcp_servers/computercontroller/docx/document.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "mcp_servers/computercontroller/office/relationships.hpp"
#include "mcp_servers/computercontroller/office/xml.hpp"
#include "mcp_servers/computercontroller/office/zip_package.hpp"

namespace nuvex::mcp_servers::computercontroller::docx {

namespace {

using office::local_name;

constexpr std::string_view kMainNamespaces[] = {
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main",
};
constexpr const char* kImageRelationship = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
constexpr const char* kRelationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";

constexpr std::string_view kNewContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";
constexpr std::string_view kNewRootRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";
constexpr std::string_view kNewDocument =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<w:body><w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
    R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/>)"
    R"(</w:sectPr></w:body></w:document>)";

bool is(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node) == local;
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (is(c, local)) return c;
  return {};
}

std::string paragraph_text(const pugi::xml_node& paragraph) {
  std::string out;
  for (pugi::xml_node run = paragraph.first_child(); run; run = run.next_sibling()) {
    if (!is(run, "r")) continue;
    for (pugi::xml_node t = run.first_child(); t; t = t.next_sibling())
      if (is(t, "t")) out += t.child_value();
  }
  return out;
}

// The attribute of `node` named `prefixed` ("w:val"), by its local part
// whatever the prefix.
std::string attribute_local(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return a.value();
  }
  return {};
}

bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

const char* alignment_value(Alignment a) {
  switch (a) {
    case Alignment::Left: return "left";
    case Alignment::Center: return "center";
    case Alignment::Right: return "right";
    case Alignment::Justified: return "both";
  }
  return "left";
}

}  // namespace

struct DocxDocument::State {
  office::ZipPackage package;
  std::string main_part;
  pugi::xml_document doc;
  // "w:" or "" (or whatever the main part binds the main namespace to).
  std::string w;
  bool changed = false;
  std::vector<std::pair<std::string, std::string>> new_parts;

  explicit State(office::ZipPackage p) : package(std::move(p)) {}

  pugi::xml_node body() const { return child(doc.document_element(), "body"); }

  std::string name(std::string_view local) const { return w + std::string(local); }

  // Where new body content goes: before the body's closing section settings.
  pugi::xml_node add_paragraph() {
    pugi::xml_node b = body();
    pugi::xml_node last = b.last_child();
    while (last && last.type() != pugi::node_element) last = last.previous_sibling();
    if (last && is(last, "sectPr")) return b.insert_child_before(name("p").c_str(), last);
    return b.append_child(name("p").c_str());
  }

  void set_properties(pugi::xml_node paragraph, const std::optional<DocxStyle>& style,
                      const std::optional<std::string>& style_id) {
    bool aligned = style && style->alignment;
    if (!style_id && !aligned) return;
    pugi::xml_node props = paragraph.prepend_child(name("pPr").c_str());
    if (style_id)
      props.append_child(name("pStyle").c_str())
          .append_attribute(name("val").c_str())
          .set_value(office::xml_text(*style_id).c_str());
    if (aligned)
      props.append_child(name("jc").c_str()).append_attribute(name("val").c_str()).set_value(alignment_value(*style->alignment));
  }

  void add_run(pugi::xml_node paragraph, std::string_view text, const std::optional<DocxStyle>& style) {
    pugi::xml_node run = paragraph.append_child(name("r").c_str());
    if (style && (style->bold || style->italic || style->underline || style->size || style->color)) {
      // In the order the format lays run properties down.
      pugi::xml_node props = run.append_child(name("rPr").c_str());
      if (style->bold) props.append_child(name("b").c_str());
      if (style->italic) props.append_child(name("i").c_str());
      if (style->color)
        props.append_child(name("color").c_str())
            .append_attribute(name("val").c_str())
            .set_value(office::xml_text(*style->color).c_str());
      if (style->size)
        props.append_child(name("sz").c_str())
            .append_attribute(name("val").c_str())
            .set_value(std::to_string(*style->size).c_str());
      if (style->underline) props.append_child(name("u").c_str()).append_attribute(name("val").c_str()).set_value("single");
    }
    pugi::xml_node t = run.append_child(name("t").c_str());
    t.append_attribute("xml:space").set_value("preserve");
    t.append_child(pugi::node_pcdata).set_value(office::xml_text(text).c_str());
  }

  // The paragraphs of `content`, one per line that is not blank, each
  // placed by `place`.
  template <class Place>
  void lines_into(std::string_view content, const std::optional<DocxStyle>& style,
                  const std::optional<std::string>& style_id, Place place) {
    std::string_view rest = content;
    for (;;) {
      auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      if (!blank(line)) {
        pugi::xml_node p = place();
        set_properties(p, style, style_id);
        add_run(p, line, style);
      }
      if (newline == std::string_view::npos) break;
      rest = rest.substr(newline + 1);
    }
  }
};

DocxDocument::DocxDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
DocxDocument::DocxDocument(DocxDocument&&) noexcept = default;
DocxDocument& DocxDocument::operator=(DocxDocument&&) noexcept = default;
DocxDocument::~DocxDocument() = default;

namespace {

base::Result<std::unique_ptr<DocxDocument::State>> load(office::ZipPackage package) {
  auto state = std::make_unique<DocxDocument::State>(std::move(package));
  state->main_part = NUVEX_TRY(office::main_part(state->package, "word/document.xml"));
  if (!state->package.contains(state->main_part)) return base::fail("the package has no main document part");
  std::string text = NUVEX_TRY(state->package.read(state->main_part));
  NUVEX_TRY(office::parse_xml(state->doc, text));
  pugi::xml_node root = state->doc.document_element();
  if (!root || local_name(root) != "document") return base::fail("the main part is not a document");
  std::string_view root_name = root.name();
  auto colon = root_name.find(':');
  state->w = colon == std::string_view::npos ? std::string() : std::string(root_name.substr(0, colon + 1));
  bool known = false;
  std::string xmlns = state->w.empty() ? "xmlns" : "xmlns:" + state->w.substr(0, state->w.size() - 1);
  for (std::string_view ns : kMainNamespaces) known = known || ns == root.attribute(xmlns.c_str()).value();
  if (!known) return base::fail("the main part is not a word-processing document");
  if (!state->body()) root.append_child(state->name("body").c_str());
  return state;
}

}  // namespace

base::Result<DocxDocument> DocxDocument::open(std::string bytes) {
  auto package = NUVEX_TRY(office::ZipPackage::open(std::move(bytes)));
  return DocxDocument(NUVEX_TRY(load(std::move(package))));
}

base::Result<DocxDocument> DocxDocument::create() {
  auto package = NUVEX_TRY(office::ZipPackage::create());
  NUVEX_TRY(package.put("[Content_Types].xml", std::string(kNewContentTypes)));
  NUVEX_TRY(package.put("_rels/.rels", std::string(kNewRootRelationships)));
  NUVEX_TRY(package.put("word/document.xml", std::string(kNewDocument)));
  auto state = NUVEX_TRY(load(std::move(package)));
  state->changed = true;
  return DocxDocument(std::move(state));
}

std::vector<BodyParagraph> DocxDocument::paragraphs() const {
  std::vector<BodyParagraph> out;
  for (pugi::xml_node p = state_->body().first_child(); p; p = p.next_sibling()) {
    if (!is(p, "p")) continue;
    BodyParagraph paragraph;
    if (pugi::xml_node props = child(p, "pPr"))
      if (pugi::xml_node style = child(props, "pStyle")) paragraph.style_id = attribute_local(style, "val");
    paragraph.text = paragraph_text(p);
    out.push_back(std::move(paragraph));
  }
  return out;
}

void DocxDocument::append_lines(std::string_view content, const std::optional<DocxStyle>& style,
                                const std::optional<std::string>& style_id) {
  State& s = *state_;
  s.lines_into(content, style, style_id, [&] { return s.add_paragraph(); });
  s.changed = true;
}

std::size_t DocxDocument::replace_paragraphs(std::string_view old_text, std::string_view content,
                                             const std::optional<DocxStyle>& style) {
  State& s = *state_;
  pugi::xml_node b = s.body();
  std::size_t replaced = 0;
  for (pugi::xml_node p = b.first_child(); p;) {
    pugi::xml_node next = p.next_sibling();
    if (is(p, "p") && paragraph_text(p).find(old_text) != std::string::npos) {
      s.lines_into(content, style, std::nullopt, [&] { return b.insert_child_before(s.name("p").c_str(), p); });
      b.remove_child(p);
      ++replaced;
    }
    p = next;
  }
  if (replaced) s.changed = true;
  return replaced;
}

base::Result<void> DocxDocument::append_picture(std::string png, std::uint64_t width_emu, std::uint64_t height_emu,
                                                std::string_view caption, const std::optional<DocxStyle>& style) {
  State& s = *state_;
  office::ZipPackage& pkg = s.package;

  // The picture's part, under a name no part has yet.
  std::string folder = office::folder_of(s.main_part);
  std::string media_name;
  for (int n = 1;; ++n) {
    media_name = fmt::format("media/image{}.png", n);
    if (!pkg.contains(folder + media_name)) break;
  }

  // The main part's relationship to it.
  std::string rels_part = office::rels_part_of(s.main_part);
  pugi::xml_document rels;
  if (pkg.contains(rels_part)) {
    std::string text = NUVEX_TRY(pkg.read(rels_part));
    NUVEX_TRY(office::parse_xml(rels, text));
  } else {
    pugi::xml_node decl = rels.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");
    decl.append_attribute("standalone").set_value("yes");
    rels.append_child("Relationships").append_attribute("xmlns").set_value(kRelationshipsNamespace);
  }
  pugi::xml_node rels_root = rels.document_element();
  std::set<std::string, std::less<>> ids;
  for (pugi::xml_node r = rels_root.first_child(); r; r = r.next_sibling())
    if (r.type() == pugi::node_element) ids.insert(r.attribute("Id").value());
  std::string rel_id;
  for (int n = 1;; ++n) {
    rel_id = fmt::format("rId{}", n);
    if (!ids.contains(rel_id)) break;
  }
  pugi::xml_node rel = rels_root.append_child(office::sibling_name(rels_root, "Relationship").c_str());
  rel.append_attribute("Id").set_value(rel_id.c_str());
  rel.append_attribute("Type").set_value(kImageRelationship);
  rel.append_attribute("Target").set_value(media_name.c_str());

  // PNG among the content types, unless the package already has it.
  std::string types_text = NUVEX_TRY(pkg.read("[Content_Types].xml"));
  pugi::xml_document types;
  NUVEX_TRY(office::parse_xml(types, types_text));
  bool has_png = false;
  for (pugi::xml_node d = types.document_element().first_child(); d; d = d.next_sibling())
    if (is(d, "Default") && base::ascii_lower(d.attribute("Extension").value()) == "png") has_png = true;
  if (!has_png) {
    pugi::xml_node d = types.document_element().prepend_child(office::sibling_name(types.document_element(), "Default").c_str());
    d.append_attribute("Extension").set_value("png");
    d.append_attribute("ContentType").set_value("image/png");
  }

  // A drawing id no other drawing of the document has.
  std::uint64_t drawing_id = 0;
  for (pugi::xpath_node n : s.doc.select_nodes("//*[local-name()='docPr']"))
    drawing_id = std::max<std::uint64_t>(drawing_id, n.node().attribute("id").as_ullong());
  ++drawing_id;

  if (!blank(caption)) {
    pugi::xml_node p = s.add_paragraph();
    s.set_properties(p, style, std::nullopt);
    s.add_run(p, caption, style);
  }
  pugi::xml_node p = s.add_paragraph();
  s.set_properties(p, style, std::nullopt);
  std::string file_name = media_name.substr(media_name.rfind('/') + 1);
  std::string drawing = fmt::format(
      R"(<w:r><w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" distT="0" distB="0" distL="0" distR="0">)"
      R"(<wp:extent cx="{0}" cy="{1}"/><wp:effectExtent l="0" t="0" r="0" b="0"/><wp:docPr id="{2}" name="Picture {2}"/>)"
      R"(<wp:cNvGraphicFramePr><a:graphicFrameLocks xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" noChangeAspect="1"/></wp:cNvGraphicFramePr>)"
      R"(<a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">)"
      R"(<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:nvPicPr><pic:cNvPr id="0" name="{3}"/><pic:cNvPicPr/></pic:nvPicPr>)"
      R"(<pic:blipFill><a:blip xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" r:embed="{4}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)"
      R"(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="{0}" cy="{1}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>)"
      R"(</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>)",
      width_emu, height_emu, drawing_id, file_name, rel_id);
  // Written with the "w:" prefix; the fragment takes the document's own.
  if (s.w != "w:") {
    std::string renamed;
    std::string_view rest = drawing;
    for (auto at = rest.find("w:"); at != std::string_view::npos; at = rest.find("w:")) {
      bool tag = at > 0 && (rest[at - 1] == '<' || rest[at - 1] == '/');
      renamed.append(rest.substr(0, at));
      renamed += tag ? s.w : "w:";
      rest = rest.substr(at + 2);
    }
    renamed.append(rest);
    drawing = std::move(renamed);
  }
  pugi::xml_document fragment;
  if (!fragment.load_buffer(drawing.data(), drawing.size())) return base::fail("cannot build the picture's drawing");
  p.append_copy(fragment.first_child());

  s.new_parts.emplace_back(folder + media_name, std::move(png));
  s.new_parts.emplace_back(rels_part, office::write_xml(rels));
  s.new_parts.emplace_back("[Content_Types].xml", office::write_xml(types));
  s.changed = true;
  return {};
}

base::Result<std::string> DocxDocument::finish() && {
  State& s = *state_;
  if (s.changed) NUVEX_TRY(s.package.put(s.main_part, office::write_xml(s.doc)));
  for (auto& [name, bytes] : s.new_parts) NUVEX_TRY(s.package.put(name, std::move(bytes)));
  return std::move(s.package).finish();
}

}  // namespace nuvex::mcp_servers::computercontroller::docx
