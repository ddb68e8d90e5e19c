/*
 * Checks citation layers from the bottom up: page characters to records, links to blocks, blocks
 * to layers, and last the page-by-page collector. The helpers build lines of square characters 10
 * units wide, so a column number times 10 gives the x position of a link. Tests of joins skip the
 * geometry and build blocks directly from record numbers. The collector is checked against the
 * result of handing over all records and blocks at once, which serves as its reference.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "quenda/citation_layer.hpp"

namespace quenda {
namespace {

// One line of characters 10 units wide starting at x, on the band y 0..10.
PageLine line_of(std::u32string_view text, float x = 0, float y = 0) {
    PageLine line;
    for (char32_t c : text) {
        line.push_back(PageChar{c, {x, y, x + 10, y + 10}});
        x += 10;
    }
    return line;
}

// The bar after each record shows where records end, so a letter merged with its accent can be
// told from two records.
std::string texts(const std::vector<CitationChar>& chars) {
    std::string out;
    for (const auto& c : chars) {
        out += c.text + "|";
    }
    return out;
}

// The first line has seven characters but six records, as the accent joins the "u". In the second
// line one accent stands before a digit and one at the end, so both stay as they are and the line
// gives four.
TEST(CitationChars, MergesASpacingAccentWithTheNextLetter) {
    std::vector<CitationChar> chars;
    std::int64_t next = 5;
    record_page_chars({line_of(U"M\u00A8uller"), line_of(U"\u00B41 \u00B4")}, 2, next, chars);
    EXPECT_EQ(texts(chars), "M|u\u0308|l|l|e|r|\u00B4|1| |\u00B4|");
    EXPECT_EQ(chars[1].bbox[0], 10.0f);  // the accent's box
    // "M" has number 5, and the merged pair uses the single number 6.
    EXPECT_EQ(chars[1].index, 6);
    EXPECT_EQ(chars[2].index, 7);
    EXPECT_TRUE(chars[0].line_start);
    EXPECT_TRUE(chars[5].line_end);
    EXPECT_TRUE(chars[6].line_start);
    EXPECT_TRUE(chars.back().line_end);
    // Ten records counted from 5.
    EXPECT_EQ(next, 15);
    EXPECT_EQ(chars[3].page_no, 2);
}

// The surrogate comes first in its line, yet "b" is marked as the start of the line, because a
// skipped code leaves no trace.
TEST(CitationChars, SkipsCodesThatAreNoScalarValues) {
    std::vector<CitationChar> chars;
    std::int64_t next = 0;
    record_page_chars({line_of(U"a"), {PageChar{0xD800, {}}, PageChar{U'b', {0, 0, 1, 1}}}}, 0, next, chars);
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[1].text, "b");
    EXPECT_TRUE(chars[1].line_start);
}

// Records of a page with one line, numbered from 0, so that a record's index is its column.
std::vector<CitationChar> page(std::u32string_view text) {
    std::vector<CitationChar> chars;
    std::int64_t next = 0;
    record_page_chars({line_of(text)}, 0, next, chars);
    return chars;
}

TEST(CitationLink, TakesCharactersMostlyInsideTheRectangle) {
    const auto chars = page(U"see Smith 2019");
    // "Smith" spans x 40..90; a rectangle from 46 covers 0.4 of the "S" and from 44 exactly 0.6.
    auto half = examine_link({{46, 0, 90, 10}, "#nameddest=cite.smith", 1}, chars);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->text, "mith");
    auto six = examine_link({{44, 0, 90, 10}, "#nameddest=cite.smith", 1}, chars);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->text, "Smith");
    // "see " takes the numbers 0 to 3. The text has no space added at its end, because " 2019"
    // still follows on the line.
    EXPECT_EQ(six->first_char, 4);
    EXPECT_EQ(six->last_char, 8);
    EXPECT_EQ(six->dest_page_no, 1);
}

// The first two links cover the whole word and are refused for their destination alone. The third
// reaches 20 units above and below the text, and its block shrinks to the characters' band from 0
// to 10.
TEST(CitationLink, IgnoresOtherDestinationsAndShrinksToTheText) {
    const auto chars = page(U"Smith");
    EXPECT_FALSE(examine_link({{0, 0, 50, 10}, "#nameddest=figure.2", 1}, chars));
    EXPECT_FALSE(examine_link({{0, 0, 50, 10}, "https://example.org", std::nullopt}, chars));
    auto tall = examine_link({{0, -20, 50, 30}, "#nameddest=cite.a", std::nullopt}, chars);
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->bbox, (Box{0, 0, 50, 10}));
    EXPECT_EQ(tall->text, "Smith ");  // it ends its line
    EXPECT_EQ(tall->dest_page_no, 0);
}

CitationTextBlock block(std::string text, std::int64_t first, std::int64_t last, std::int32_t dest = 1) {
    CitationTextBlock b;
    b.text = std::move(text);
    b.first_char = first;
    b.last_char = last;
    b.dest_page_no = dest;
    return b;
}

// Makes one record per byte, so TEXT must be ASCII; the index then equals the position, as
// layers_from_blocks needs.
std::vector<CitationChar> doc_chars(std::string_view text) {
    std::vector<CitationChar> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(
            CitationChar{std::string(1, text[i]), {}, static_cast<std::int64_t>(i), 0, false, false});
    }
    return out;
}

// Before the first semicolon letters, digits, white space and a few signs may stand; after it no
// capital letter may. "2019; 2020" therefore joins, while "2019; Jones" does not, and a ")" before
// any semicolon ends the run as well.
const common::text::Regex& apa_join() {
    static const auto re = *common::text::Regex::compile(R"re(^[\w\s\.,\(\-&]*(;[a-z,\.\d\s\)]*)*$)re");
    return re;
}

struct LayerCase {
    std::string text;                // the document text
    std::vector<std::string> links;  // link texts, found in that order in the text
    bool join;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> want;  // paper text, block numbers
};

TEST(CitationLayers, RunsAndPaperTexts) {
    // A comma between years leaves "2019" in the author sequence, so "(Smith, 2019, 2020)" gives
    // one paper, whereas a semicolon gives two. Without a pattern the ", " between the links keeps
    // authors and year apart and no layer results. The last case is a single link, which has no
    // second block to serve as the year's.
    const std::vector<LayerCase> cases = {
        {"as Smith et al., 2019 show", {"Smith et al.", "2019"}, true, {{"Smith et al., 2019", {0, 1}}}},
        {"as Smith et al., 2019 show", {"Smith et al.", "2019"}, false, {}},
        {"(Smith, 2019; 2020)",
         {"Smith", "2019", "2020"},
         true,
         {{"Smith, 2019", {0, 1}}, {"Smith,  2020", {2}}}},
        {"(Smith, 2019, 2020)", {"Smith", "2019", "2020"}, true, {{"Smith, 2019, 2020", {0, 1}}}},
        {"(Smith, 2019a;b)",
         {"Smith", "2019a", "b"},
         true,
         {{"Smith, 2019a", {0, 1}}, {"Smith,  2019b", {2}}}},
        {"(Smith, 2019a;b, 2020a;c)",
         {"Smith", "2019a", "b", "2020a", "c"},
         true,
         {{"Smith, 2019a", {0, 1}}, {"Smith,  2019b", {2}}, {"Smith,  2020a", {3}}, {"Smith,  2020c", {4}}}},
        {"see Smith 2019 now", {"Smith 2019"}, true, {}},
    };
    for (const auto& c : cases) {
        const auto chars = doc_chars(c.text);
        std::vector<CitationTextBlock> blocks;
        // Each search starts behind the previous link, so the blocks come out in text order even
        // when a short link text such as "b" also occurs earlier.
        std::size_t from = 0;
        for (const auto& l : c.links) {
            const auto at = c.text.find(l, from);
            ASSERT_NE(at, std::string::npos);
            // The destination page is the block's own number, which lets the last check below tell
            // which block a layer took it from.
            blocks.push_back(block(l, static_cast<std::int64_t>(at),
                                   static_cast<std::int64_t>(at + l.size() - 1),
                                   static_cast<std::int32_t>(blocks.size())));
            from = at + l.size();
        }
        const auto layers = layers_from_blocks(blocks, chars, c.join ? &apa_join() : nullptr);
        ASSERT_EQ(layers.size(), c.want.size()) << c.text;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            EXPECT_EQ(layers[i].paper_text, c.want[i].first) << c.text;
            std::vector<std::string> got;
            std::vector<std::string> want;
            for (const auto& b : layers[i].text_blocks) {
                got.push_back(b.text);
            }
            for (auto n : c.want[i].second) {
                want.push_back(c.links[n]);
            }
            EXPECT_EQ(got, want) << c.text;
            EXPECT_EQ(layers[i].dest_page_no, static_cast<std::int32_t>(c.want[i].second.back())) << c.text;
        }
    }
}

TEST(CitationLayers, OneBlockRunLogsTheMissingYearBlock) {
    // The capture has to exist before the call whose message it is to hold.
    common::log::Capture logs;
    const auto chars = doc_chars("see Smith 2019 now");
    // "Smith 2019" takes the numbers 4 to 13. Its year is found, but the run has no block after
    // the first, so the text is logged and no layer is made.
    auto layers = layers_from_blocks({block("Smith 2019", 4, 13)}, chars, nullptr);
    EXPECT_TRUE(layers.empty());
    EXPECT_TRUE(logs.contains(common::log::Level::error, "quenda::citation_layer",
                              "Failed to find text block for paper text: Smith 2019"));
}

TEST(CitationLayers, LineEndAndLineStartAreAdjacent) {
    auto a = block("Smith et al. ", 0, 11);
    a.ends_line = true;
    auto b = block("2019", 20, 23);
    b.starts_line = true;
    // The blocks are given in reverse and must be sorted first. Numbers 11 and 20 are not adjacent
    // and there is no pattern, so the line flags alone join them.
    auto layers = layers_from_blocks({b, a}, doc_chars(std::string(30, 'x')), nullptr);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].paper_text, "Smith et al. 2019");
}

// A link over `length` characters of a page's line from column `column` (characters of line_of, lines
// 20 units apart).
struct LinkAt {
    std::size_t line;
    std::size_t column;
    std::size_t length;
};

// Writes paper texts with the text, first record number and page of each block, so comparing two
// such strings also finds shifted numbering.
std::string layer_texts(const std::vector<CitationLayer>& layers) {
    std::string out;
    for (const auto& l : layers) {
        out += l.paper_text + " <-";
        for (const auto& b : l.text_blocks) {
            out += " [" + b.text + "]@" + std::to_string(b.first_char) + "p" + std::to_string(b.page_no);
        }
        out += "\n";
    }
    return out;
}

// Page by page, the collector keeps only the texts that joins may still read; its layers are those of
// all the document's records at once: joins across a page break and across a page without links, links
// listed out of text order, one link over two others, with and without a join pattern.
TEST(CitationCollector, GivesTheLayersOfTheWholeDocument) {
    // On the third page "2001a" at column 17 is listed before "Lee" at column 12. On the fourth,
    // the link of 11 characters at column 9 covers both "Jones" and "2018" and starts at the same
    // record as "Jones", so the order of equal blocks matters too.
    const std::vector<std::pair<std::vector<std::u32string>, std::vector<LinkAt>>> pages = {
        {{U"first page of text", U"as Smith et al.,"}, {{1, 3, 12}}},
        {{U"and so on"}, {}},
        {{U"2019) said (Lee, 2001a;"}, {{0, 0, 4}, {0, 17, 5}, {0, 12, 3}}},
        {{U"b) then (Jones, 2018) or (Brown, 2017)"},
         {{0, 0, 1}, {0, 33, 4}, {0, 26, 5}, {0, 16, 4}, {0, 9, 5}, {0, 9, 11}}},
        {{U"no citation on the last page"}, {}},
    };
    for (const bool join : {true, false}) {
        const common::text::Regex* pattern = join ? &apa_join() : nullptr;
        CitationCollector collector(pattern);
        std::vector<CitationChar> all_chars;
        std::vector<CitationTextBlock> all_blocks;
        // Counts like the collector's own number, so that the records of both ways carry the same
        // indices.
        std::int64_t next = 0;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            std::vector<PageLine> lines;
            for (std::size_t l = 0; l < pages[p].first.size(); ++l) {
                // Lines are 20 units apart and 10 high, so a link on one line touches no character
                // of the next.
                lines.push_back(line_of(pages[p].first[l], 0, 20.0f * static_cast<float>(l)));
            }
            std::vector<PageLink> links;
            for (const auto& at : pages[p].second) {
                const float x = 10.0f * static_cast<float>(at.column);
                const float y = 20.0f * static_cast<float>(at.line);
                links.push_back({{x, y, x + 10.0f * static_cast<float>(at.length), y + 10},
                                 "#nameddest=cite.w" + std::to_string(p),
                                 static_cast<std::int32_t>(p)});
            }
            const auto page_no = static_cast<std::int32_t>(p);
            collector.add_page(lines, links, page_no);
            // A new list for each page: pages share the same coordinates, and a link would
            // otherwise pick up characters of earlier pages.
            std::vector<CitationChar> chars;
            record_page_chars(lines, page_no, next, chars);
            for (const auto& link : links) {
                if (auto b = examine_link(link, chars)) {
                    all_blocks.push_back(*b);
                }
            }
            all_chars.insert(all_chars.end(), chars.begin(), chars.end());
        }
        const std::string want = layer_texts(layers_from_blocks(all_blocks, all_chars, pattern));
        EXPECT_EQ(layer_texts(collector.layers()), want) << (join ? "with" : "without") << " join pattern";
        // Without a pattern the text between blocks is not read, so these two joins do not come
        // about.
        if (join) {
            // The run that crosses two page breaks holds the whole page between.
            EXPECT_THAT(want, ::testing::HasSubstr("Smith et al.,and so on2019 <-"));
            // "2001a" and "b" stand on different pages with ";" between them, which the collector
            // has to keep past the page break.
            EXPECT_THAT(want, ::testing::HasSubstr("Lee,  2001b <- [b]"));
        }
    }
}

}  // namespace
}  // namespace quenda
