/*
 * Builds paragraphs from extracted PDF records and answers questions about them through shared
 * handles. A ParagraphRef points at one cell holding the paragraph and a plain borrow count; read
 * and write hand out guards that adjust that count, and a conflicting borrow ends the program. The
 * query functions take a read guard themselves, so a caller must not hold a write guard on the
 * same paragraph when calling them. Text, fonts and sizes are worked out from the lines on each
 * call and are not stored.
 */
#include "quenda/paragraph.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <common/text.hpp>

#include "pipeline/paragraph_helpers.hpp"

namespace quenda {
namespace {

constexpr std::string_view kUnknownFont = "UNK+UNK-UNK";

// Aborts instead of throwing, so a conflicting borrow cannot be caught and carried past.
[[noreturn]] void borrow_conflict(const char* what) {
    std::fprintf(stderr, "paragraph already borrowed: %s\n", what);
    std::abort();
}

}  // namespace

std::string_view ParagraphType_name(ParagraphType type) {
    switch (type) {
        case ParagraphType::SectionText:
            return "SECTION-TEXT";
        case ParagraphType::Table:
            return "TABLE";
        case ParagraphType::Image:
            return "IMAGE";
        case ParagraphType::Header:
            return "HEADER";
        case ParagraphType::Footer:
            return "FOOTER";
        case ParagraphType::Caption:
            return "CAPTION";
        case ParagraphType::SectionTitle:
            return "SECTION-TITLE";
        case ParagraphType::Path:
            return "PATH";
        case ParagraphType::Footnote:
            return "FOOTNOTE";
    }
    // A value that matches none of the cases is named as section text.
    return "SECTION-TEXT";
}

// Moves the paragraph into a new cell with no borrows; copies of the handle share that cell.
ParagraphRef::ParagraphRef(Paragraph paragraph)
    : cell_(std::make_shared<Cell>(Cell{std::move(paragraph), 0})) {}

ParagraphRef::ReadGuard ParagraphRef::read() const {
    // The count is the number of readers, 0 when the cell is free and -1 under a writer, so only a
    // negative value bars another reader.
    if (cell_->borrows < 0)
        borrow_conflict("a read while it is being written");
    ++cell_->borrows;
    // The guard is given plain pointers into the cell, so a handle has to outlive it.
    return ReadGuard(&cell_->value, &cell_->borrows);
}

ParagraphRef::WriteGuard ParagraphRef::write() const {
    // A writer needs the cell entirely free; even a reader in the same thread or statement is a
    // conflict.
    if (cell_->borrows != 0)
        borrow_conflict(cell_->borrows < 0 ? "a write while it is being written"
                                           : "a write while it is being read");
    cell_->borrows = -1;
    return WriteGuard(&cell_->value, &cell_->borrows);
}

ParagraphRef::ReadGuard::~ReadGuard() {
    --*borrows_;
}

// A writer is the sole borrower, so the count goes straight back to free.
ParagraphRef::WriteGuard::~WriteGuard() {
    *borrows_ = 0;
}

// Makes a one-line paragraph in which the paragraph and its line get the same font, size, rotation
// and box. Missing fields take defaults, such as page 0 and left alignment.
Paragraph paragraph_from_pdf(hollin_sys::PdfParagraph source) {
    const std::string text = source.text ? std::string(common::text::trim(*source.text)) : std::string();
    const std::string font_name = source.font_name.value_or("");
    // -1 stands for a missing size and survives when the box has no height to replace it.
    const float font_size = source.font_size.value_or(-1.0f);
    const bool bold = source.bold.value_or(false);
    const std::string alignment = source.alignment.value_or("left");
    const float rotation = source.rotation.value_or(0.0f);
    const float x0 = source.x0.value_or(0.0f);
    const float y0 = source.y0.value_or(0.0f);
    const float x1 = source.x1.value_or(0.0f);
    const float y1 = source.y1.value_or(0.0f);

    TextLine line;
    line.text = text;
    line.bbox = std::vector<float>{x0, y0, x1, y1};
    line.font_name = font_name;
    line.alignment = alignment;
    line.font_size = font_size;
    line.rotation = rotation;
    line.bold = bold;

    Paragraph p;
    p.positions.bboxes = {Box{x0, y0, x1, y1}};
    p.positions.page_nos = {source.page_no.value_or(0)};
    p.positions.page_width = source.page_width.value_or(0.0f);
    p.positions.page_height = source.page_height.value_or(0.0f);
    // Half the box height: y0 100 and y1 112 give 6.
    p.positions.height_hint = (y1 - y0) * 0.5f;
    p.lines.push_back(std::move(line));
    p.font_name = font_name;
    p.alignment = alignment;
    p.font_size = font_size;
    p.rotation = rotation;
    p.bold = bold;
    p.type = ParagraphType::SectionText;

    // A missing or zero size is taken from the box height where there is one.
    const float height = y1 - y0;
    // Size 0 in a box from y 100 to 112 becomes 12, while size -3 in a flat box stays -3.
    if (p.font_size <= 0 && height > 0)
        p.font_size = height;
    // The line carries its own copy of the size, so it needs the same repair to agree with the
    // paragraph.
    for (auto& l : p.lines) {
        if (l.font_size && *l.font_size <= 0 && l.bbox && l.bbox->size() >= 4) {
            const float h = (*l.bbox)[3] - (*l.bbox)[1];
            if (h > 0)
                l.font_size = h;
        }
    }
    return p;
}

// Trims the lines one by one and joins them with single spaces; an empty line between two others
// therefore leaves two spaces in a row.
std::string paragraph_text(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    std::string out;
    for (std::size_t i = 0; i < p->lines.size(); ++i) {
        if (i > 0)
            out += ' ';
        out += common::text::trim(p->lines[i].text);
    }
    return out;
}

// Counts lines rather than characters, so a one-word line weighs as much as a full one. Tables,
// and paragraphs whose lines name no font, give the placeholder name.
std::string paragraph_dominant_font(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    if (p->type == ParagraphType::Table)
        return std::string(kUnknownFont);
    // Most paragraphs are asked while they are one line long, and the merge stage asks often.
    if (p->lines.size() == 1) {
        const auto& font = p->lines.front().font_name;
        return font && !font->empty() ? *font : std::string(kUnknownFont);
    }
    std::unordered_map<std::string, std::int32_t> counts;
    for (const auto& line : p->lines) {
        if (line.font_name && !line.font_name->empty())
            ++counts[*line.font_name];
    }
    // On equal counts the winner follows from the hash table's order, not from the order of the
    // lines.
    const auto best = pipeline::most_frequent_entry(counts);
    return best ? best->first : std::string(kUnknownFont);
}

// Plain mean over the lines that have a size: 10, none and 14 give 12. Nothing comes back for a
// table or when no line has a size.
std::optional<float> paragraph_avg_font_size(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    if (p->type == ParagraphType::Table)
        return std::nullopt;
    float sum = 0;
    std::size_t count = 0;
    for (const auto& line : p->lines) {
        if (line.font_size) {
            sum += *line.font_size;
            ++count;
        }
    }
    if (count == 0)
        return std::nullopt;
    return sum / static_cast<float>(count);
}

std::optional<float> paragraph_max_font_size(const ParagraphRef& paragraph) {
    auto p = paragraph.read();
    if (p->type == ParagraphType::Table)
        return std::nullopt;
    std::optional<float> largest;
    for (const auto& line : p->lines) {
        if (line.font_size && (!largest || *line.font_size > *largest))
            largest = *line.font_size;
    }
    return largest;
}

// Tries the dominant font's name first, then the flags of the lines, then the paragraph's own
// flag. Types other than section text are never bold here, whatever their lines say.
bool paragraph_is_bold(const ParagraphRef& paragraph) {
    if (paragraph.read()->type != ParagraphType::SectionText)
        return false;
    const std::string font = paragraph_dominant_font(paragraph);
    // Only the piece after the last dash is compared: TimesNewRomanPS-BoldMT matches,
    // BoldMT-Regular does not. The piece is a view into font, which must stay alive as a local.
    const auto dash = font.rfind('-');
    const std::string_view last =
        dash == std::string::npos ? std::string_view(font) : std::string_view(font).substr(dash + 1);
    if (last == "BoldMT")
        return true;
    auto p = paragraph.read();
    for (const auto& line : p->lines) {
        if (line.bold.value_or(false))
            return true;
    }
    return p->bold;
}

// Returns a copy, which stays valid after the borrow ends with the statement.
ParagraphPositions paragraph_positions(const ParagraphRef& paragraph) {
    return paragraph.read()->positions;
}

// Appends to out without clearing it. Each paragraph is copied into a cell of its own, so writes
// through the new handles do not reach the source.
void wrap_paragraph_copies(const std::vector<Paragraph>& paragraphs, std::vector<ParagraphRef>& out) {
    for (const auto& p : paragraphs)
        out.emplace_back(p);
}

}  // namespace quenda
