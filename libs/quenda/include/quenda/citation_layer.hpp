// The citation layer: the texts under a PDF's hyperlinked author-year citations, joined into citation runs
// and split into one paper text per cited work, each with the text blocks that show it and its target page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <tessary_mupdf/mupdf_wrapper.hpp>

#include "common/text.hpp"
#include "quenda/paragraph.hpp"

namespace quenda {

// One recorded character of the document, in MuPDF text order.
struct CitationChar {
    std::string text;
    Box bbox{};
    std::int64_t index = 0;
    std::int32_t page_no = 0;
    bool line_start = false;
    bool line_end = false;
};

// The text under one citation link.
struct CitationTextBlock {
    std::string text;
    Box bbox{};
    std::int64_t first_char = 0;
    std::int64_t last_char = 0;
    std::int32_t page_no = 0;
    std::int32_t dest_page_no = 0;
    bool starts_line = false;
    bool ends_line = false;
};

// One cited work.
struct CitationLayer {
    std::string paper_text;
    std::vector<CitationTextBlock> text_blocks;
    std::int32_t dest_page_no = 0;
};

// What the layer reads of a page: its text lines (code point and quad box per character) and its links.
struct PageChar {
    char32_t code = 0;
    Box bbox{};
};
using PageLine = std::vector<PageChar>;

struct PageLink {
    Box rect{};
    std::string uri;
    std::optional<std::int32_t> dest_page;  // none for an external URI or an unresolvable destination
};

// Appends the page's characters as records, merging a spacing accent with the ASCII letter after it.
void record_page_chars(const std::vector<PageLine>& lines, std::int32_t page_no, std::int64_t& next_index,
                       std::vector<CitationChar>& out);

// The block of one link over the page's records, or nothing when the link is no citation.
std::optional<CitationTextBlock> examine_link(const PageLink& link,
                                              const std::vector<CitationChar>& page_chars);

// Steps after all pages: order, runs, author sequences, paper texts. `doc_chars` holds every record, at the
// position of its index.
std::vector<CitationLayer> layers_from_blocks(std::vector<CitationTextBlock> blocks,
                                              const std::vector<CitationChar>& doc_chars,
                                              const common::text::Regex* join_pattern);

// The blocks of a document's pages, given in page order, and how each continues the run of the block
// before it. Of the pages' records it keeps only the texts that a later block may still join across: those
// after the last block so far, and none without a join pattern. The layers are those of
// `layers_from_blocks` over all the pages' records.
class CitationCollector {
  public:
    explicit CitationCollector(const common::text::Regex* join_pattern);
    void add_page(const std::vector<PageLine>& lines, const std::vector<PageLink>& links,
                  std::int32_t page_no);
    [[nodiscard]] std::vector<CitationLayer> layers() const;

  private:
    // The kept records' texts from index `from` up to `to`, the second excluded.
    [[nodiscard]] std::string kept_text(std::int64_t from, std::int64_t to) const;

    const common::text::Regex* join_pattern_;
    std::int64_t next_index_ = 0;
    std::vector<CitationTextBlock> blocks_;
    std::vector<std::optional<std::string>> joins_;  // joins_[i]: what joins blocks_[i] to blocks_[i - 1]
    std::int64_t kept_first_ = 0;                    // index of the first kept record
    std::string kept_;                               // the kept records' texts, one after the other
    std::vector<std::size_t> text_ends_;             // where each kept record's text ends in `kept_`
};

// The citation layers of an open PDF, or the MuPDF error (page count, a page that does not load, links
// that cannot be read) as its display text.
[[nodiscard]] tl::expected<std::vector<CitationLayer>, std::string> collect_citation_layers(
    const mupdf::Document& document, const common::text::Regex* join_pattern);

}  // namespace quenda
