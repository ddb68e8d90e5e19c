/*
 * Checks the extraction, sanitising and output stages and the box routines they share, on
 * paragraphs built by hand. The stage tests fill a fresh PipelineContext, run a single stage and
 * read its result back from the context, so no other stage has to run first. Extraction is entered
 * through paragraphs_from_parsed instead, with records made in memory. The routine tests call the
 * functions directly and concentrate on limits, ties and NaN.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <common/log.hpp>

#include "stages/extract_paragraph/extract_stage.hpp"
#include "stages/stage_routines.hpp"
#include "stages/stages.hpp"
#include "test_support/matchers.hpp"

namespace quenda::stages {
namespace {

using test_support::IsErrorWithText;
using test_support::IsOk;
using ::testing::ElementsAre;

// Each text becomes a line of its own, with no box or other attribute; a test that needs boxes
// sets them on the returned paragraph.
Paragraph lines_paragraph(std::vector<std::string> texts) {
    Paragraph p;
    for (auto& t : texts)
        p.lines.push_back(TextLine{std::move(t), {}, {}, {}, {}, {}, {}});
    return p;
}

// EXPECT_THAT is used because the ASSERT macros need a function that returns void. If the run
// leaves no tree, the empty DocTree lets the caller fail on its size check and not on an unset
// optional.
DocTree build(std::vector<Paragraph> paragraphs) {
    PipelineContext context;
    wrap_paragraph_copies(paragraphs, context.paragraphs);
    EXPECT_THAT(make_build_output_stage()->run(context), IsOk());
    return context.doc_tree.value_or(DocTree{});
}

TEST(BuildOutput, JoinsLinesWithASpaceUnlessTheAppendedLineHoldsAnIdeograph) {
    struct Case {
        std::vector<std::string> lines;
        std::string text;
    };
    // The appended line decides, not the one before it: "中文" after "Latin" joins directly, yet
    // "Latin" after "中文" gets a space. In "x㐀y" a single ideograph inside the line is enough. A
    // lone line keeps its outer spaces, so nothing is trimmed on the way.
    for (const Case& c :
         {Case{{"Latin", "text"}, "Latin text"}, Case{{"Latin", "中文"}, "Latin中文"},
          Case{{"中文", "Latin"}, "中文 Latin"}, Case{{"a", "x㐀y"}, "ax㐀y"}, Case{{" one "}, " one "}}) {
        const DocTree tree = build({lines_paragraph(c.lines)});
        ASSERT_EQ(tree.tree.size(), 1u);
        EXPECT_EQ(tree.tree[0].text, c.text);
    }
}

// A row's next cell, half a line or more to the right of the cell before it on its line, is set apart
// by a space even when it holds ideographs: "#1" beside its meaning in a table of settings. A wrapped
// line and a piece that runs on within the line join without one.
TEST(BuildOutput, ACellBesideTheOneBeforeItIsSetApartByASpace) {
    struct Case {
        std::vector<float> second;
        std::string text;
    };
    // The first box ends at x 320.7 with its bottom at 186. A second box from x 344 with its
    // bottom at 187 stands 23.3 to the right on the same line, so it is a cell. The one from x 160
    // lies lower and further left, a wrapped line. The one from x 322 leaves a gap of 1.3 and runs
    // on.
    for (const Case& c : {Case{{344, 175, 425, 187}, "#1 将著者姓名转为大写"},
                          Case{{160, 190, 300, 202}, "#1将著者姓名转为大写"},
                          Case{{322, 175, 425, 187}, "#1将著者姓名转为大写"}}) {
        Paragraph p = lines_paragraph({"#1", "将著者姓名转为大写"});
        p.lines[0].bbox = std::vector<float>{311, 177, 320.7F, 186};
        p.lines[1].bbox = c.second;
        const DocTree tree = build({p});
        ASSERT_EQ(tree.tree.size(), 1u);
        EXPECT_EQ(tree.tree[0].text, c.text);
    }
}

TEST(BuildOutput, NodesFromImageAndBoxlessParagraphs) {
    Paragraph image;
    image.type = ParagraphType::Image;
    image.base64 = "iVBOR";
    image.positions = {{{1, 2, 3, 4}}, {5}, 612, 792, 2};
    Paragraph boxless;
    boxless.positions.page_width = 100;
    boxless.positions.page_height = 200;
    const DocTree tree = build({image, boxless});
    ASSERT_EQ(tree.tree.size(), 2u);
    const TreeNode& a = tree.tree[0];
    EXPECT_EQ(a.type, "IMAGE");
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(a.base64, "iVBOR");
    EXPECT_EQ(a.page_no, 5);
    EXPECT_EQ(a.display, (DisplayInfo{1, 2, 3, 4, 612, 792}));
    // PositionInfo takes the page height before the width, DisplayInfo the width before the
    // height, so 792 and 612 change places between these two expectations.
    EXPECT_EQ(a.positions, (PositionInfo{{5}, {{1, 2, 3, 4}}, 792, 612}));
    EXPECT_EQ(a.stage, "unknown");
    const TreeNode& b = tree.tree[1];
    // Without a box the display edges fall to zero, but the page size is still carried over, and
    // the page number becomes 0.
    EXPECT_EQ(b.display, (DisplayInfo{0, 0, 0, 0, 100, 200}));
    EXPECT_TRUE(b.positions.bbox.empty());
    EXPECT_EQ(b.page_no, 0);
    EXPECT_FALSE(b.base64);
    EXPECT_FALSE(tree.citation_blocks);
    EXPECT_TRUE(build({}).tree.empty());
}

TEST(BuildOutput, TypeNames) {
    std::vector<std::string> names;
    // The cast ties the numeric values of ParagraphType to the output names, so inserting or
    // reordering enumerators shows up here. The call to at(0) throws if a type yields no node.
    for (int t = 0; t <= 8; ++t) {
        Paragraph p;
        p.type = static_cast<ParagraphType>(t);
        names.push_back(build({p}).tree.at(0).type);
    }
    EXPECT_THAT(names, ElementsAre("SECTION-TEXT", "TABLE", "IMAGE", "HEADER", "FOOTER", "CAPTION",
                                   "SECTION-TITLE", "PATH", "FOOTNOTE"));
}

TEST(ExtractParagraphs, ConvertsPdfRecordsInOrderAndSkipsOtherKinds) {
    // The capture has to exist before the conversion runs, since the skipped Html record is
    // reported through the log and not in the result.
    common::log::Capture capture("error");
    hollin_sys::ParsedDocument parsed;
    hollin_sys::PdfParagraph a;
    a.text = "first";
    hollin_sys::PdfParagraph b;
    b.text = "second";
    parsed.paragraphs = {hollin_sys::SourceParagraph::from_pdf(a),
                         hollin_sys::SourceParagraph{hollin_sys::SourceParagraph::Kind::Html, {}},
                         hollin_sys::SourceParagraph::from_pdf(b)};
    const auto refs = paragraphs_from_parsed(std::move(parsed));
    ASSERT_THAT(refs, IsOk());
    ASSERT_EQ(refs->size(), 2u);
    EXPECT_EQ(paragraph_text((*refs)[0]), "first");
    EXPECT_EQ(paragraph_text((*refs)[1]), "second");
    for (const auto& r : *refs) {
        EXPECT_EQ(r.read()->type, ParagraphType::SectionText);
        EXPECT_EQ(r.read()->lines.size(), 1u);
    }
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "Invalid paragraph type: Html");
}

// The document type is judged before its records count: a Docx document is refused whole although
// its one record is a PDF paragraph, while a foreign record inside an accepted document is just
// skipped. A default document with no records succeeds.
TEST(ExtractParagraphs, RefusesOtherDocumentTypes) {
    hollin_sys::ParsedDocument parsed;
    parsed.doc_type = hollin_sys::DocType::Docx;
    parsed.paragraphs = {hollin_sys::SourceParagraph::from_pdf({})};
    EXPECT_THAT(paragraphs_from_parsed(std::move(parsed)),
                IsErrorWithText("Unsupported document type: Docx"));
    EXPECT_THAT(paragraphs_from_parsed({}), IsOk());
}

TEST(SanitizeText, KeepsImageParagraphsAndTheOrder) {
    PipelineContext context;
    Paragraph image;
    image.type = ParagraphType::Image;
    wrap_paragraph_copies({lines_paragraph({"a"}), image, lines_paragraph({"b"})}, context.paragraphs);
    // The stage changes context.paragraphs in place, so the refs are copied first to compare each
    // position afterwards.
    const auto before = context.paragraphs;
    ASSERT_THAT(make_sanitize_text_stage()->run(context), IsOk());
    ASSERT_EQ(context.paragraphs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(context.paragraphs[i].same_as(before[i]));
    PipelineContext empty;
    EXPECT_THAT(make_sanitize_text_stage()->run(empty), IsOk());
    EXPECT_TRUE(empty.paragraphs.empty());
}

// The box is 10 units high and starts at y0; with a page height of 1000 the band ratios can be
// read straight off y0.
ParagraphRef at(float y0, float page_height, ParagraphType type = ParagraphType::SectionText) {
    Paragraph p;
    p.positions.bboxes = {{0, y0, 10, y0 + 10}};
    p.positions.page_height = page_height;
    p.type = type;
    return ParagraphRef(std::move(p));
}

TEST(StageRoutines, Bands) {
    struct Case {
        float y0;
        bool top, bottom, low;
    };
    // The limits themselves are outside the bands: 150 of 1000 is no longer top and 900 is not yet
    // bottom. A box at 950 is both bottom and low, so the two answers don't exclude each other.
    for (const Case& c :
         {Case{100, true, false, false}, Case{150, false, false, false}, Case{801, false, false, true},
          Case{900, false, false, true}, Case{950, false, true, true}}) {
        EXPECT_EQ(is_in_top_band(at(c.y0, 1000)), c.top) << c.y0;
        EXPECT_EQ(is_in_bottom_band(at(c.y0, 1000)), c.bottom) << c.y0;
        EXPECT_EQ(is_low_text_paragraph(at(c.y0, 1000), 1000), c.low) << c.y0;
    }
    EXPECT_TRUE(is_low_text_paragraph(at(950, 1000, ParagraphType::Path), 1000));
    EXPECT_FALSE(is_low_text_paragraph(at(950, 1000, ParagraphType::Caption), 1000));
}

TEST(StageRoutines, SortByBoxPositionPutsUnorderableBoxesLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<Box> boxes;
        std::vector<int> order;
    };
    // In the first case y0 20 leads, then x0 5 goes before 10 among the two boxes at y0 50. In the
    // second, the NaN x0 puts item 2 behind item 3 of the same y0 10 but still ahead of y0 30; the
    // two NaN y0 boxes come last in their old order. The third differs in x1 and y1 alone, which
    // don't count.
    const Case cases[] = {
        {{{10, 50, 0, 0}, {5, 50, 0, 0}, {0, 20, 0, 0}}, {2, 1, 0}},
        {{{0, nan, 0, 0}, {0, 30, 0, 0}, {nan, 10, 0, 0}, {4, 10, 0, 0}, {0, nan, 0, 0}}, {3, 2, 1, 0, 4}},
        {{{1, 1, 0, 0}, {1, 1, 2, 2}}, {0, 1}},
        {{{nan, nan, 0, 0}}, {0}},
    };
    for (const auto& c : cases) {
        std::vector<int> items(c.boxes.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            items[i] = static_cast<int>(i);
        const auto [sorted, boxes] = sort_by_box_position(items, c.boxes);
        EXPECT_EQ(sorted, c.order);
        ASSERT_EQ(boxes.size(), c.boxes.size());
        // Bytes are compared because NaN is unequal to itself, so a comparison by value would fail
        // on the NaN boxes.
        for (std::size_t i = 0; i < boxes.size(); ++i)
            EXPECT_EQ(std::memcmp(&boxes[i], &c.boxes[static_cast<std::size_t>(c.order[i])], sizeof(Box)), 0);
    }
}

TEST(StageRoutines, CjkCharacterClass) {
    // The first six are the two ends of each of the three ranges; "a中" shows that the class is
    // searched for anywhere in the text.
    for (const char* yes : {"一", "鿿", "㐀", "䶿", "豈", "﫿", "a中"})
        EXPECT_TRUE(cjk_char_regex().is_match(yes)) << yes;
    for (const char* no : {"a", "ア", "한", "〇", ""})
        EXPECT_FALSE(cjk_char_regex().is_match(no)) << no;
}

}  // namespace
}  // namespace quenda::stages
