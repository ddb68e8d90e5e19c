// Records of the parser library's answer. Every field of a paragraph record is optional: the reader fills
// in no defaults, so an absent field stays distinct from zero, empty text or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <common/json.hpp>
#include <tl/expected.hpp>

#include "hollin_sys/doc_type.hpp"

namespace hollin_sys {

struct CellMeta {
    std::optional<std::string> text;
    std::optional<double> size;
    std::optional<bool> bold;
    std::optional<std::string> alignment;
    std::optional<std::string> type;
    std::optional<std::int32_t> column_idx;
    std::optional<std::int32_t> row_inx;
    std::optional<std::string> font_name;
    std::optional<std::string> horizontal_alignment;
    std::optional<std::string> vertical_alignment;
    std::optional<std::string> style;
    std::optional<bool> italics;
    std::optional<std::int32_t> row_span;
    std::optional<std::int32_t> col_span;
    std::optional<double> x0;
    std::optional<double> y0;
    std::optional<double> x1;
    std::optional<double> y1;

    bool operator==(const CellMeta&) const = default;
};

struct TableInfo {
    std::optional<std::vector<std::vector<CellMeta>>> cells;
    std::optional<std::string> text;
    std::optional<std::int32_t> table_idx;
    std::optional<std::string> table_name;

    bool operator==(const TableInfo&) const = default;
};

// One paragraph record: the keys of the shared paragraph base and the PDF paragraph's own keys stand
// side by side in one JSON object.
struct PdfParagraph {
    // base
    std::optional<std::string> text;
    std::optional<float> font_size;
    std::optional<std::string> font_name;
    std::optional<bool> bold;
    std::optional<TableInfo> table_info;
    std::optional<bool> auto_numbering;
    std::optional<std::int32_t> index;
    std::optional<std::int32_t> page_no;
    std::optional<bool> has_page_break;
    // own
    std::optional<float> x0;
    std::optional<float> y0;
    std::optional<float> x1;
    std::optional<float> y1;
    std::optional<float> page_width;
    std::optional<float> page_height;
    std::optional<float> page_rotation;
    std::optional<std::string> alignment;
    std::optional<float> rotation;

    bool operator==(const PdfParagraph&) const = default;
};

// A paragraph record read with its "type", straight from the answer's text.
struct TypedPdfParagraph : PdfParagraph {
    std::optional<std::string> type;
};
void json_read(common::json::Reader& r, TypedPdfParagraph& out);

// One entry of the answer's paragraph list, tagged with the kind of source it came from. The bridge makes
// only Pdf entries.
struct SourceParagraph {
    enum class Kind { Markdown, Html, Word, Pdf, Image, Unknown };
    Kind kind = Kind::Unknown;
    PdfParagraph pdf;  // meaningful for Kind::Pdf

    static SourceParagraph from_pdf(PdfParagraph paragraph) { return {Kind::Pdf, std::move(paragraph)}; }
};

// "Pdf(PdfParagraph { text: Some(\"...\"), ... })": the kind's name followed by its contents, for logs.
std::string to_debug_string(const SourceParagraph& paragraph);

struct ParsedDocument {
    std::string doc_id;
    DocType doc_type = DocType::Pdf;
    std::vector<SourceParagraph> paragraphs;
    bool auto_numbering = false;
};

// Reads one element of the answer's "paragraphs" list.
[[nodiscard]] tl::expected<PdfParagraph, common::json::Error> read_pdf_paragraph(
    const common::json::Json& value);

}  // namespace hollin_sys
