/*
 * Reads paragraphs from JSON text into shared handles. Each entry of the "paragraphs" list is read
 * as a PDF record and turned into a one-line paragraph; an optional "paragraphType" then replaces
 * the default type, and an optional "lines" list replaces the generated line. The first bad entry
 * ends the read with a message giving its zero-based index, and the paragraphs read before it are
 * dropped.
 */
#include "quenda/paragraph_fixture.hpp"

#include <common/json.hpp>
#include <hollin_sys/models.hpp>

namespace quenda {
namespace {

// Unlike paragraph_from_pdf, this keeps missing fonts, sizes and flags unset, and neither trims
// the text nor repairs the size.
TextLine line_from_record(const hollin_sys::PdfParagraph& r) {
    TextLine line;
    line.text = r.text.value_or("");
    line.bbox = std::vector<float>{r.x0.value_or(0), r.y0.value_or(0), r.x1.value_or(0), r.y1.value_or(0)};
    line.font_name = r.font_name;
    line.alignment = r.alignment;
    line.font_size = r.font_size;
    line.rotation = r.rotation;
    line.bold = r.bold;
    return line;
}

}  // namespace

std::optional<ParagraphType> ParagraphType_from_name(std::string_view name) {
    // The search covers the values from 0 to Footnote, so an enumerator placed after it would not
    // be found.
    for (int i = 0; i <= static_cast<int>(ParagraphType::Footnote); ++i) {
        const auto type = static_cast<ParagraphType>(i);
        if (ParagraphType_name(type) == name) {
            return type;
        }
    }
    return std::nullopt;
}

tl::expected<std::vector<ParagraphRef>, std::string> read_paragraph_fixture(std::string_view json_text) {
    auto doc = common::json::parse(json_text);
    if (!doc) {
        return tl::unexpected(doc.error().message);
    }
    if (!doc->is_object() || !doc->contains("paragraphs") || !(*doc)["paragraphs"].is_array()) {
        return tl::unexpected(std::string("expected an object with a \"paragraphs\" list"));
    }
    std::vector<ParagraphRef> out;
    std::size_t index = 0;
    for (const auto& entry : (*doc)["paragraphs"]) {
        auto record = hollin_sys::read_pdf_paragraph(entry);
        if (!record) {
            return tl::unexpected("paragraph " + std::to_string(index) + ": " + record.error().message);
        }
        Paragraph p = paragraph_from_pdf(*record);
        if (entry.contains("paragraphType")) {
            const auto& t = entry["paragraphType"];
            // A value that is not a string fails in the same way as an unknown name.
            auto type = t.is_string() ? ParagraphType_from_name(t.get<std::string>()) : std::nullopt;
            if (!type) {
                return tl::unexpected("paragraph " + std::to_string(index) + ": unknown paragraphType " +
                                      t.dump());
            }
            p.type = *type;
        }
        if (entry.contains("lines")) {
            if (!entry["lines"].is_array()) {
                return tl::unexpected("paragraph " + std::to_string(index) + ": \"lines\" is not a list");
            }
            // An empty list therefore gives a paragraph without lines, while its own font, size
            // and box still come from the entry.
            p.lines.clear();
            for (const auto& l : entry["lines"]) {
                auto line = hollin_sys::read_pdf_paragraph(l);
                if (!line) {
                    return tl::unexpected("paragraph " + std::to_string(index) +
                                          " line: " + line.error().message);
                }
                p.lines.push_back(line_from_record(*line));
            }
        }
        out.emplace_back(std::move(p));
        ++index;
    }
    return out;
}

}  // namespace quenda
