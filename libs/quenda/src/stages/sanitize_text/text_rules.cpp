#include "stages/sanitize_text/text_rules.hpp"

// Pass-through rules until the text rules land: text unchanged, every handle kept.
namespace quenda::stages {

std::string normalize_line_text(std::string_view text) {
    return std::string(text);
}

std::vector<ParagraphRef> remove_gibberish(const std::vector<ParagraphRef>& paragraphs) {
    return paragraphs;
}

std::vector<ParagraphRef> delete_page_desc(const std::vector<ParagraphRef>& paragraphs) {
    return paragraphs;
}

}  // namespace quenda::stages
