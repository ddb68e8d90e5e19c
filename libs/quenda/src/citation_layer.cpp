/*
 * Turns the citation links of a PDF into layers, each a paper text such as "Smith, 2019" with the
 * link blocks behind it. Page characters become records numbered through the whole document, a
 * link over such records becomes a text block, neighbouring blocks are joined into runs, and each
 * run is split into an author sequence and its years. Blocks can be handed over at once with all
 * records, or gathered page by page by a collector that drops text no later join can read. Both
 * ways share the join test and the run splitter, and both need pages in document order, because
 * joins compare record numbers.
 */
#include "quenda/citation_layer.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log.hpp"
#include "quenda/covered_pieces.hpp"
#include "quenda/pdf_document.hpp"
#include "stages/patterns.hpp"

namespace quenda {
namespace {

using stages::LazyRegex;

constexpr std::string_view kTarget = "quenda::citation_layer";

// The whole text under a link must consist of these characters, so one colon, slash or quotation
// mark is enough to refuse the link.
inline const LazyRegex CITATION_TEXT_REGEX{"CITATION_TEXT_REGEX",
                                           R"re(^[\w&\-\[\]\.,;\(\)\s⁰¹²³⁴⁵⁶⁷⁸⁹]+$)re"};
// Holds the same nine accents as combining_mark; an accent added to one of the two alone would not
// be merged.
inline const LazyRegex DIACRITIC_REGEX{"DIACRITIC_REGEX", R"re([¨´`^~¸¯˘ˇ])re"};
inline const LazyRegex CITE_DEST_REGEX{"CITE_DEST_REGEX", R"re(^#nameddest=cite.*$)re"};
// The group is greedy and takes in digits and commas but no semicolon. "Smith, 2019, 2020"
// therefore gives the author sequence "Smith, 2019, ", while "Smith, 2019; 2020" gives "Smith, ".
inline const LazyRegex AUTHOR_SEQ_REGEX{"AUTHOR_SEQ_REGEX",
                                        R"re((?P<author_seq>[A-Z]([\w\s\.&,\(])+)\s*(\d{4})+)re"};
// A match keeps the white space before the year and takes in a list of suffix letters, so
// "2019a;b" is one match that still has to be split.
inline const LazyRegex YEAR_SEQ_REGEX{
    "YEAR_SEQ_REGEX", R"re((\s*\d{4}(?:[a-z](?:;[a-z])*)?(?:\s?;?\s?pp\.\s?\d{1,3}(?:-\d{1,3})?)?))re"};
inline const LazyRegex YEAR_REGEX{"YEAR_REGEX", R"re((?P<year>\d{4})[a-z]?)re"};

// Spacing accent → the combining mark that replaces it when merged with the next letter.
std::optional<char32_t> combining_mark(char32_t accent) {
    switch (accent) {
        case U'\u00B4':
            return U'\u0301';
        case U'\u0060':
            return U'\u0300';
        case U'\u005E':
            return U'\u0302';
        case U'\u00A8':
            return U'\u0308';
        case U'\u007E':
            return U'\u0303';
        case U'\u00B8':
            return U'\u0327';
        case U'\u00AF':
            return U'\u0304';
        case U'\u02D8':
            return U'\u0306';
        case U'\u02C7':
            return U'\u030C';
        default:
            return std::nullopt;
    }
}

// Surrogates and values above U+10FFFF have no UTF-8 form and must not reach append_utf8.
bool is_scalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

bool is_ascii_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

std::string utf8(char32_t c) {
    std::string s;
    common::text::append_utf8(s, c);
    return s;
}

std::string remove_all(std::string text, std::string_view what) {
    // An empty search text is found at every position and erases nothing, so the loop below would
    // not end.
    if (what.empty()) {
        return text;
    }
    // The search goes on at the place of the removal and does not look back: taking "ab" out of
    // "aabb" leaves "ab".
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
        text.erase(pos, what.size());
    }
    return text;
}

}  // namespace

// NEXT_INDEX is carried from page to page by the caller. It counts records, not characters: a
// merged accent and letter use one number, a skipped code uses none.
void record_page_chars(const std::vector<PageLine>& lines, std::int32_t page_no, std::int64_t& next_index,
                       std::vector<CitationChar>& out) {
    for (const auto& line : lines) {
        bool first = true;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const PageChar& ch = line[i];
            // The skip comes before `first` is cleared, so the next character that is kept still
            // counts as the start of the line.
            if (!is_scalar(ch.code)) {
                continue;
            }
            CitationChar rec;
            rec.text = utf8(ch.code);
            rec.bbox = ch.bbox;
            std::size_t last = i;
            if (DIACRITIC_REGEX->is_match(rec.text)) {
                auto mark = combining_mark(ch.code);
                // An accent before a digit, a space or the end of the line stays a record of its
                // own.
                if (mark && i + 1 < line.size() && is_ascii_letter(line[i + 1].code)) {
                    // In Unicode a combining mark follows its base letter, so the order is turned
                    // round: "¨u" becomes "u" and U+0308. The record keeps the accent's box.
                    rec.text = utf8(line[i + 1].code) + utf8(*mark);
                    last = i + 1;
                }
            }
            rec.index = next_index++;
            rec.page_no = page_no;
            rec.line_start = first;
            // Measured from the last character used, so an accent merged with the final letter of
            // a line also ends it.
            rec.line_end = last + 1 >= line.size();
            first = false;
            i = last;
            out.push_back(std::move(rec));
        }
    }
}

// Makes a block of the page's records under the link, or nothing when there are none, when the
// text holds a foreign character, or when the destination does not start with "#nameddest=cite".
// PAGE_CHARS must be the records of the link's own page, since rectangles are compared within one
// page.
std::optional<CitationTextBlock> examine_link(const PageLink& link,
                                              const std::vector<CitationChar>& page_chars) {
    const auto& r = link.rect;
    const std::vector<const CitationChar*> under =
        select_covered_pieces(std::span<const CitationChar>(page_chars), r,
                              [](const CitationChar& c) -> const Box& { return c.bbox; });
    std::string text;
    for (const auto* c : under) {
        text += c->text;
    }
    // The empty test also guards the division by `n` and the front() and back() calls below.
    if (under.empty() || !CITATION_TEXT_REGEX->is_match(text) || !CITE_DEST_REGEX->is_match(link.uri)) {
        return std::nullopt;
    }
    float sum_y0 = 0;
    float sum_y1 = 0;
    for (const auto* c : under) {
        sum_y0 += c->bbox[1];
        sum_y1 += c->bbox[3];
    }
    const auto n = static_cast<float>(under.size());
    // The space stands for the line break, so that "et al." and "2019" on the next line join as
    // "et al. 2019".
    if (under.back()->line_end) {
        text += ' ';
    }
    CitationTextBlock block;
    block.text = std::move(text);
    // The sides come from the link, top and bottom from the mean of the characters: a link from
    // -20 to 30 over characters from 0 to 10 gives a block from 0 to 10.
    block.bbox = {r[0], sum_y0 / n, r[2], sum_y1 / n};
    block.first_char = under.front()->index;
    block.last_char = under.back()->index;
    block.page_no = under.back()->page_no;
    // A link without a destination page gets page 0, the same value as a link to the first page.
    block.dest_page_no = link.dest_page.value_or(0);
    block.starts_line = under.front()->line_start;
    block.ends_line = under.back()->line_end;
    return block;
}

namespace {

// How block `next` continues the run that ends with block `cur`, its neighbour in the order of first
// characters: the text to insert before its own (empty when the two are adjacent), or nothing when the run
// ends there. `gap` gives the texts of the records between two indices, the second one excluded.
template <typename Gap>
std::optional<std::string> continuation(const CitationTextBlock& cur, const CitationTextBlock& next,
                                        const common::text::Regex* join_pattern, const Gap& gap) {
    // The line rule does not look at the numbers: a block ending a line at 11 and one starting a
    // line at 20 join, with or without a pattern.
    if (next.first_char == cur.last_char + 1 || (cur.ends_line && next.starts_line)) {
        return std::string();
    }
    // Adjacent blocks are dealt with above, so the first test leaves out blocks that overlap.
    // Without a pattern, blocks with text between them stay apart.
    if (next.first_char <= cur.last_char + 1 || join_pattern == nullptr) {
        return std::nullopt;
    }
    std::string between = gap(cur.last_char + 1, next.first_char);
    // The pattern sees this pair and the text between, as in "Smith et al." + ", " + "2019", not
    // the whole run so far.
    if (!join_pattern->is_match(cur.text + between + next.text)) {
        return std::nullopt;
    }
    return between;
}

// Runs, author sequences and paper texts of the blocks in the order of their first characters;
// `joins[i]` is how block i continues block i - 1 (the first entry is not read).
std::vector<CitationLayer> layers_from_ordered(const std::vector<CitationTextBlock>& blocks,
                                               const std::vector<std::optional<std::string>>& joins) {
    std::vector<CitationLayer> layers;
    std::size_t start = 0;
    while (start < blocks.size()) {
        // The run points into `blocks`, which does not change here; the layers receive copies.
        std::vector<const CitationTextBlock*> run = {&blocks[start]};
        std::string run_text = blocks[start].text;
        std::size_t next = start + 1;
        for (; next < blocks.size() && joins[next]; ++next) {
            run_text += *joins[next];
            run_text += blocks[next].text;
            run.push_back(&blocks[next]);
        }
        // Moves on before the author test, whose `continue` would otherwise repeat the same run
        // for ever.
        start = next;

        auto author = AUTHOR_SEQ_REGEX->captures(run_text);
        if (!author || !author->get("author_seq")) {
            continue;
        }
        const std::string author_seq(*author->get("author_seq"));
        const std::string rest = remove_all(run_text, author_seq);
        // Block 0 is taken as the authors' block, and each paper text takes the next block by
        // position, without comparing their texts.
        std::size_t block_no = 1;
        bool first = true;
        // The first layer of a run holds the authors' block and its year block, later ones their
        // year block alone. A paper text with no block left is logged and dropped, which is what
        // happens to a run of one block such as "Smith 2019".
        auto emit = [&](std::string paper_text) {
            if (block_no < run.size()) {
                CitationLayer layer;
                layer.paper_text = std::move(paper_text);
                if (first) {
                    layer.text_blocks.push_back(*run.front());
                }
                layer.text_blocks.push_back(*run[block_no]);
                layer.dest_page_no = run[block_no]->dest_page_no;
                layers.push_back(std::move(layer));
            } else {
                common::log::error(kTarget, "Failed to find text block for paper text: {}", paper_text);
            }
            ++block_no;
            first = false;
        };
        for (const auto& span : YEAR_SEQ_REGEX->find_iter(rest)) {
            const std::string_view seq = std::string_view(rest).substr(span.start, span.size());
            if (seq.find(';') == std::string_view::npos) {
                emit(author_seq + std::string(seq));
                continue;
            }
            // A list such as "2019a;b" names several papers of one year; it is cut at each
            // semicolon.
            std::vector<std::string_view> parts;
            for (std::size_t pos = 0;;) {
                const auto semi = seq.find(';', pos);
                parts.push_back(
                    seq.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
                if (semi == std::string_view::npos) {
                    break;
                }
                pos = semi + 1;
            }
            auto year = YEAR_REGEX->captures(parts.front());
            if (!year || !year->get("year")) {
                common::log::error(kTarget, "Failed to extract year from paper sequence: {}", seq);
                continue;
            }
            const std::string year_text(*year->get("year"));
            // The first part has its own year, later parts get it put in front: with "Smith, " the
            // list "2019a;b" gives "Smith, 2019a" and "Smith,  2019b", the second with two spaces.
            for (std::size_t i = 0; i < parts.size(); ++i) {
                emit(i == 0 ? author_seq + std::string(parts[i])
                            : author_seq + " " + year_text + std::string(parts[i]));
            }
        }
    }
    return layers;
}

}  // namespace

// Needs the records of the whole document in DOC_CHARS with each record's index equal to its
// position, because the text between two blocks is read by index.
std::vector<CitationLayer> layers_from_blocks(std::vector<CitationTextBlock> blocks,
                                              const std::vector<CitationChar>& doc_chars,
                                              const common::text::Regex* join_pattern) {
    // Links may be listed out of text order, while joins look at direct neighbours. Blocks with
    // the same first character keep the order given.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const auto& a, const auto& b) { return a.first_char < b.first_char; });
    const auto gap = [&](std::int64_t from, std::int64_t to) {
        std::string text;
        for (std::int64_t i = std::max<std::int64_t>(from, 0);
             i < to && static_cast<std::size_t>(i) < doc_chars.size(); ++i) {
            text += doc_chars[static_cast<std::size_t>(i)].text;
        }
        return text;
    };
    std::vector<std::optional<std::string>> joins(blocks.size());
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        joins[i] = continuation(blocks[i - 1], blocks[i], join_pattern, gap);
    }
    return layers_from_ordered(blocks, joins);
}

CitationCollector::CitationCollector(const common::text::Regex* join_pattern) : join_pattern_(join_pattern) {}

// The text of records FROM up to but not including TO, limited to those still held. text_ends_
// holds the byte offset in kept_ just past each record: with kept_first_ 10 and ends 1, 2, 4,
// records 11 to 13 give the three bytes from offset 1.
std::string CitationCollector::kept_text(std::int64_t from, std::int64_t to) const {
    const std::int64_t held = static_cast<std::int64_t>(text_ends_.size());
    from = std::max(from - kept_first_, std::int64_t{0});
    to = std::min(to - kept_first_, held);
    if (from >= to) {
        return {};
    }
    const std::size_t begin = from == 0 ? 0 : text_ends_[static_cast<std::size_t>(from - 1)];
    return kept_.substr(begin, text_ends_[static_cast<std::size_t>(to - 1)] - begin);
}

// Call once per page, in ascending order: the record numbers run on from the previous call, and
// the last block so far is the left neighbour of this page's first block.
void CitationCollector::add_page(const std::vector<PageLine>& lines, const std::vector<PageLink>& links,
                                 std::int32_t page_no) {
    std::vector<CitationChar> page_chars;
    record_page_chars(lines, page_no, next_index_, page_chars);
    std::vector<CitationTextBlock> found;
    for (const auto& link : links) {
        if (auto block = examine_link(link, page_chars)) {
            found.push_back(std::move(*block));
        }
    }
    // Every index of this page is above those of the pages before: its blocks, in order among
    // themselves, follow all earlier blocks.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first_char < b.first_char; });
    // Added before the joins are worked out, since two links of this page may need the text
    // between them. Without a pattern no join reads text, so none is kept.
    if (join_pattern_ != nullptr) {
        for (const auto& c : page_chars) {
            kept_ += c.text;
            text_ends_.push_back(kept_.size());
        }
    }
    const auto gap = [this](std::int64_t from, std::int64_t to) { return kept_text(from, to); };
    for (auto& block : found) {
        // The join is worked out while blocks_ still ends with the left neighbour, and goes in at
        // the same position as its block.
        joins_.push_back(blocks_.empty() ? std::nullopt
                                         : continuation(blocks_.back(), block, join_pattern_, gap));
        blocks_.push_back(std::move(block));
    }
    // A later block reads only the records after the last block so far; with no block yet, none.
    const std::int64_t keep_from = blocks_.empty() ? next_index_ : blocks_.back().last_char + 1;
    // On a page without blocks keep_from stays where it was, so the page's text is held for a join
    // across it. Before the first block everything is dropped.
    if (keep_from > kept_first_ && !text_ends_.empty()) {
        const std::size_t drop = static_cast<std::size_t>(
            std::min(keep_from - kept_first_, static_cast<std::int64_t>(text_ends_.size())));
        // `drop` is at least 1 here. The offsets that remain are lowered by the bytes removed, so
        // that they count from the new start of kept_.
        const std::size_t bytes = text_ends_[drop - 1];
        kept_.erase(0, bytes);
        text_ends_.erase(text_ends_.begin(), text_ends_.begin() + static_cast<std::ptrdiff_t>(drop));
        for (auto& end : text_ends_) {
            end -= bytes;
        }
    }
    kept_first_ = std::max(kept_first_, keep_from);
}

std::vector<CitationLayer> CitationCollector::layers() const {
    return layers_from_ordered(blocks_, joins_);
}

tl::expected<std::vector<CitationLayer>, std::string> collect_citation_layers(
    const mupdf::Document& document, const common::text::Regex* join_pattern) {
    common::log::info(kTarget, "Collecting citation from document");
    auto count = mupdf::mupdf_page_count_locked(document);
    if (!count) {
        return tl::unexpected(count.error().to_string());
    }
    // Only a link to a citation destination makes a block, and no character after the last page with
    // one is looked at: the pages after it are not loaded and need no structured text, which is most of
    // the work. Links are read from the page objects.
    std::vector<std::vector<PageLink>> page_links;
    // Stays -1 when no page has a citation link; the second loop then does not run and the result
    // is empty.
    int last_cited = -1;
    for (int page_no = 0; page_no < *count; ++page_no) {
        auto links = pdf::page_links(document, page_no);
        // Unreadable links end the whole call, as does a page that cannot be loaded below; a page
        // whose text cannot be read is logged and passed over.
        if (!links) {
            common::log::error(kTarget, "Error getting links: {}", links.error().to_string());
            return tl::unexpected(links.error().to_string());
        }
        if (std::any_of(links->begin(), links->end(),
                        [](const PageLink& link) { return CITE_DEST_REGEX->is_match(link.uri); })) {
            last_cited = page_no;
        }
        page_links.push_back(std::move(*links));
    }
    CitationCollector collector(join_pattern);
    for (int page_no = 0; page_no <= last_cited; ++page_no) {
        auto page = mupdf::load_page(document, page_no);
        if (!page) {
            common::log::error(kTarget, "Error loading page: {}, page_no: {}", page.error().to_string(),
                               page_no);
            return tl::unexpected(page.error().to_string());
        }
        auto lines = pdf::text_lines_locked(*page, 0);
        if (!lines) {
            common::log::error(kTarget, "Error converting page to text page: {}", lines.error().to_string());
            // The page adds no records, so the numbering runs on as if it were not there.
            continue;
        }
        collector.add_page(*lines, page_links[static_cast<std::size_t>(page_no)], page_no);
    }
    return collector.layers();
}

}  // namespace quenda
