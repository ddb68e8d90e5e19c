// The paragraph model every pipeline stage works on, and the shared handle through which stages reach it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hollin_sys/models.hpp>

namespace quenda {

enum class ParagraphType : std::uint8_t {
    SectionText = 0,
    Table = 1,
    Image = 2,
    Header = 3,
    Footer = 4,
    Caption = 5,
    SectionTitle = 6,
    Path = 7,
    Footnote = 8,
};

// "SECTION-TEXT", "TABLE", "IMAGE", "HEADER", "FOOTER", "CAPTION", "SECTION-TITLE", "PATH", "FOOTNOTE".
std::string_view ParagraphType_name(ParagraphType type);

// A box as four floats x0, y0, x1, y1 in page units, y growing downwards.
using Box = std::array<float, 4>;

struct ParagraphPositions {
    std::vector<Box> bboxes;             // one per part
    std::vector<std::int32_t> page_nos;  // one per part, as the parser numbers pages
    float page_width = 0;                // of the first part's page
    float page_height = 0;
    float height_hint = 0;  // half the first box's height for parser text; the image box's height for images

    bool operator==(const ParagraphPositions&) const = default;
};

// One text fragment as the parser delivered it.
struct TextLine {
    std::string text;
    std::optional<std::vector<float>> bbox;  // x0, y0, x1, y1
    std::optional<std::string> font_name;
    std::optional<std::string> alignment;
    std::optional<float> font_size;
    std::optional<float> rotation;
    std::optional<bool> bold;

    bool operator==(const TextLine&) const = default;
};

struct Paragraph {
    ParagraphPositions positions;
    std::vector<TextLine> lines;
    std::string font_name;
    std::optional<std::string> text;           // set by the output stage
    std::optional<std::string> serial_number;  // set by attribute revision
    std::optional<std::string> alignment;
    std::optional<std::string> base64;  // image paragraphs only
    std::optional<float> left_margin;
    std::optional<float> right_margin;
    float font_size = 0;
    float rotation = 0;
    bool bold = false;
    ParagraphType type = ParagraphType::SectionText;
    std::size_t block_no = 0;  // the visual block merging put it in; 0 until then

    bool operator==(const Paragraph&) const = default;
};

// A shared handle to one paragraph, for use on one thread. Any number of read borrows or one write borrow
// may be open at a time; a conflicting borrow is a programming fault and stops the program with a message.
class ParagraphRef {
  public:
    explicit ParagraphRef(Paragraph paragraph);

    class [[nodiscard]] ReadGuard {
      public:
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard();
        const Paragraph& operator*() const { return *value_; }
        const Paragraph* operator->() const { return value_; }

      private:
        friend class ParagraphRef;
        ReadGuard(const Paragraph* value, int* borrows) : value_(value), borrows_(borrows) {}
        const Paragraph* value_;
        int* borrows_;
    };

    class [[nodiscard]] WriteGuard {
      public:
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard();
        Paragraph& operator*() const { return *value_; }
        Paragraph* operator->() const { return value_; }

      private:
        friend class ParagraphRef;
        WriteGuard(Paragraph* value, int* borrows) : value_(value), borrows_(borrows) {}
        Paragraph* value_;
        int* borrows_;
    };

    ReadGuard read() const;
    WriteGuard write() const;

    // How many handles share the paragraph.
    long use_count() const { return cell_.use_count(); }
    // Whether both handles reach the same paragraph.
    bool same_as(const ParagraphRef& other) const { return cell_ == other.cell_; }

  private:
    struct Cell {
        Paragraph value;
        int borrows = 0;  // > 0: readers; -1: a writer
    };
    std::shared_ptr<Cell> cell_;
};

// One SECTION-TEXT paragraph with one line from a parser record.
Paragraph paragraph_from_pdf(hollin_sys::PdfParagraph source);
// The line texts, each trimmed, joined with one space.
std::string paragraph_text(const ParagraphRef& paragraph);
// The most frequent line font name, or "UNK+UNK-UNK" (always for TABLE paragraphs).
std::string paragraph_dominant_font(const ParagraphRef& paragraph);
// The mean of the lines' known font sizes; none for TABLE paragraphs or when no line has a size.
std::optional<float> paragraph_avg_font_size(const ParagraphRef& paragraph);
// The largest of the lines' known font sizes; none for TABLE paragraphs or when no line has a size.
std::optional<float> paragraph_max_font_size(const ParagraphRef& paragraph);
bool paragraph_is_bold(const ParagraphRef& paragraph);
ParagraphPositions paragraph_positions(const ParagraphRef& paragraph);
// Appends a new handle to a field-by-field copy of each paragraph, in order.
void wrap_paragraph_copies(const std::vector<Paragraph>& paragraphs, std::vector<ParagraphRef>& out);

}  // namespace quenda
