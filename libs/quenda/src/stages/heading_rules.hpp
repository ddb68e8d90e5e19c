// What marks a line as a section heading or a caption, for the splicer, the block ordering and attribute
// revision alike.
#pragma once

#include <string_view>

#include "quenda/paragraph.hpp"

namespace quenda::stages {

// A numbered section heading standing on its own line: "1 Introduction", "2.1 Built-in named objects",
// "A.3 Compiler options". A one-level number with a full stop ("1. Binding") reads as a list item and does
// not count; nor does a line of more than ten words or one that ends a sentence or a clause.
bool is_numbered_heading(std::string_view text);

// A caption label with its separator: "Table 1:", "Figure 2.", "Fig. 3:".
bool starts_caption(std::string_view text);

// The font size and boldness of one line.
struct LineStyle {
    float size = 0;
    bool bold = false;
};
LineStyle first_line_style(const Paragraph& paragraph);
LineStyle last_line_style(const Paragraph& paragraph);

// Whether text in style `a` is set larger (by more than half a point) or bolder than text in style `b`.
bool set_above(const LineStyle& a, const LineStyle& b);

}  // namespace quenda::stages
