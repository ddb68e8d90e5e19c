// Page XHTML from MuPDF to Markdown.
#pragma once

#include <string>
#include <string_view>

namespace carrisk::markdown {

// Removes every `<style ...>...</style>` block: an opening tag with any attributes, then the shortest run of
// characters up to the closing tag. An opening tag without a closing one after it stays.
std::string remove_style_blocks(std::string_view xhtml);

// Readable Markdown of an (X)HTML document: headings, paragraphs, emphasis, code, links, lists and tables.
// Malformed input gives the Markdown of the part that could be read.
std::string from_html(std::string_view html);

}  // namespace carrisk::markdown
