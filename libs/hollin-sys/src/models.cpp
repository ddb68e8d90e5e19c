/*
 * Reads PDF paragraph records from JSON and renders source paragraphs as one-line debug text. The
 * json_read overloads pair JSON keys with struct members, and both paragraph types go through one
 * shared member list, so a member added there reaches both. For an already parsed value,
 * read_pdf_paragraph is the way in: it turns away anything but an object before the members are
 * read. The debug text has its own member list, which has to be extended by hand.
 */
#include "hollin_sys/models.hpp"

#include <common/debug_text.hpp>

namespace hollin_sys {

// The order of the fields counts as well as the keys: a record may also arrive as an array whose
// values are matched by position, and a cell in that form has 18 values. Inserting a field in the
// middle would shift all later ones. The keys are the input's spelling, "rowInx" included.
void json_read(common::json::Reader& r, CellMeta& out) {
    using common::json::field;
    r.read_struct("CellMeta", out, field("text", &CellMeta::text), field("size", &CellMeta::size),
                  field("bold", &CellMeta::bold), field("alignment", &CellMeta::alignment),
                  field("type", &CellMeta::type), field("columnIdx", &CellMeta::column_idx),
                  field("rowInx", &CellMeta::row_inx), field("fontName", &CellMeta::font_name),
                  field("horizontalAlignment", &CellMeta::horizontal_alignment),
                  field("verticalAlignment", &CellMeta::vertical_alignment), field("style", &CellMeta::style),
                  field("italics", &CellMeta::italics), field("rowSpan", &CellMeta::row_span),
                  field("colSpan", &CellMeta::col_span), field("x0", &CellMeta::x0),
                  field("y0", &CellMeta::y0), field("x1", &CellMeta::x1), field("y1", &CellMeta::y1));
}

// In array form [[],"t",1,"n"] gives no rows, text "t", index 1 and name "n"; three or five values
// fail the read.
void json_read(common::json::Reader& r, TableInfo& out) {
    using common::json::field;
    r.read_struct("TableInfo", out, field("cells", &TableInfo::cells), field("text", &TableInfo::text),
                  field("tableIdx", &TableInfo::table_idx), field("tableName", &TableInfo::table_name));
}

namespace {

// The members of a paragraph record, and those of `extra` beside them.
template <class T, class... Extra>
void read_paragraph(common::json::Reader& r, T& out, const Extra&... extra) {
    using common::json::field;
    // The members are named through PdfParagraph, so T must be that type or one derived from it.
    // The extra fields go last, which leaves the positions of the shared ones unchanged.
    r.read_struct(
        "PdfParagraph", out, field("text", &PdfParagraph::text), field("fontSize", &PdfParagraph::font_size),
        field("fontName", &PdfParagraph::font_name), field("bold", &PdfParagraph::bold),
        field("tableInfo", &PdfParagraph::table_info), field("autoNumbering", &PdfParagraph::auto_numbering),
        field("index", &PdfParagraph::index), field("pageNo", &PdfParagraph::page_no),
        field("hasPageBreak", &PdfParagraph::has_page_break), field("x0", &PdfParagraph::x0),
        field("y0", &PdfParagraph::y0), field("x1", &PdfParagraph::x1), field("y1", &PdfParagraph::y1),
        field("pageWidth", &PdfParagraph::page_width), field("pageHeight", &PdfParagraph::page_height),
        field("pageRotation", &PdfParagraph::page_rotation), field("alignment", &PdfParagraph::alignment),
        field("rotation", &PdfParagraph::rotation), extra...);
}

}  // namespace

void json_read(common::json::Reader& r, PdfParagraph& out) {
    read_paragraph(r, out);
}

// Here "type" is stored; the plain paragraph has no field for that key and passes over it.
void json_read(common::json::Reader& r, TypedPdfParagraph& out) {
    read_paragraph(r, out, common::json::field("type", &TypedPdfParagraph::type));
}

// The reader also takes records as arrays, as it does for tables, so the object check keeps a bare
// array from being read as a paragraph by position.
tl::expected<PdfParagraph, common::json::Error> read_pdf_paragraph(const common::json::Json& value) {
    if (!value.is_object()) {
        common::json::Error e;
        e.message = "invalid type: expected struct PdfParagraph";
        return tl::unexpected(std::move(e));
    }
    return common::json::from_value<PdfParagraph>(value);
}

namespace {

// Appends one member as "name: None" or "name: Some(value)". Types without a branch of their own
// end in std::to_string, so a new member type must either suit that or get a branch.
template <class T>
void field_text(std::string& out, std::string_view name, const std::optional<T>& v, bool& first) {
    // The caller's flag picks the separator: the first member gets a space after the opening
    // brace, later ones a comma, as in "{ text: None, bold: Some(true)".
    out += first ? " " : ", ";
    first = false;
    out += name;
    out += ": ";
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    if constexpr (std::is_same_v<T, std::string>)
        out += common::json::quote(*v);
    else if constexpr (std::is_same_v<T, bool>)
        out += *v ? "true" : "false";
    else if constexpr (std::is_same_v<T, float>)
        out += common::json::format_f32(*v);
    else if constexpr (std::is_same_v<T, TableInfo>)
        out += "TableInfo { .. }";
    else
        out += std::to_string(*v);
    out += ")";
}

}  // namespace

// Kinds other than Pdf print just their name; the pdf member is read for Kind::Pdf alone.
std::string to_debug_string(const SourceParagraph& paragraph) {
    switch (paragraph.kind) {
        case SourceParagraph::Kind::Markdown:
            return "Markdown";
        case SourceParagraph::Kind::Html:
            return "Html";
        case SourceParagraph::Kind::Word:
            return "Word";
        case SourceParagraph::Kind::Image:
            return "Image";
        case SourceParagraph::Kind::Unknown:
            return "Unknown";
        case SourceParagraph::Kind::Pdf:
            break;
    }
    const PdfParagraph& p = paragraph.pdf;
    std::string out = "Pdf(PdfParagraph {";
    bool first = true;
    // These calls fix the order of the output, and the names are those of the C++ members, not the
    // JSON keys: "font_size" here, "fontSize" in the input.
    field_text(out, "text", p.text, first);
    field_text(out, "font_size", p.font_size, first);
    field_text(out, "font_name", p.font_name, first);
    field_text(out, "bold", p.bold, first);
    field_text(out, "table_info", p.table_info, first);
    field_text(out, "auto_numbering", p.auto_numbering, first);
    field_text(out, "index", p.index, first);
    field_text(out, "page_no", p.page_no, first);
    field_text(out, "has_page_break", p.has_page_break, first);
    field_text(out, "x0", p.x0, first);
    field_text(out, "y0", p.y0, first);
    field_text(out, "x1", p.x1, first);
    field_text(out, "y1", p.y1, first);
    field_text(out, "page_width", p.page_width, first);
    field_text(out, "page_height", p.page_height, first);
    field_text(out, "page_rotation", p.page_rotation, first);
    field_text(out, "alignment", p.alignment, first);
    field_text(out, "rotation", p.rotation, first);
    out += " })";
    return out;
}

}  // namespace hollin_sys
