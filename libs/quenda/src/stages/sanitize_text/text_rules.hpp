// The text rules of the sanitising stage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quenda/paragraph.hpp"

namespace quenda::stages {

// A cleaned copy of one line text.
std::string normalize_line_text(std::string_view text);
// The handles of the paragraphs that are not symbol noise, in order.
std::vector<ParagraphRef> remove_gibberish(const std::vector<ParagraphRef>& paragraphs);
// The handles of the paragraphs that are not page descriptors, in order.
std::vector<ParagraphRef> delete_page_desc(const std::vector<ParagraphRef>& paragraphs);

}  // namespace quenda::stages
