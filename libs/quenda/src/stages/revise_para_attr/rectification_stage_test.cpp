#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "quenda/layout_stage.hpp"
#include "quenda/paragraph_fixture.hpp"

namespace quenda {
namespace {

std::vector<ParagraphRef> revise(const std::string& json) {
    auto paragraphs = read_paragraph_fixture(json);
    EXPECT_TRUE(paragraphs) << (paragraphs ? "" : paragraphs.error());
    PipelineContext context;
    context.paragraphs = paragraphs ? *paragraphs : std::vector<ParagraphRef>{};
    EXPECT_TRUE(make_revise_stage()->run(context));
    return context.paragraphs;
}

std::vector<std::string> types(const std::vector<ParagraphRef>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) {
        out.emplace_back(ParagraphType_name(p.read()->type));
    }
    return out;
}

std::string record(const std::string& text, int page, float x0, float y0, float x1, float y1,
                   const std::string& extra = "", float size = 11) {
    std::ostringstream s;
    s << R"({"text": ")" << text << R"(", "fontName": "Arial", "fontSize": )" << size << R"(, "pageNo": )"
      << page << R"(, "x0": )" << x0 << R"(, "y0": )" << y0 << R"(, "x1": )" << x1 << R"(, "y1": )" << y1
      << R"(, "pageWidth": 600, "pageHeight": 800)" << extra << "}";
    return s.str();
}

std::string doc(const std::vector<std::string>& records) {
    std::string out = R"({"paragraphs": [)";
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += (i ? "," : "") + records[i];
    }
    return out + "]}";
}

TEST(Rectification, RepeatedHeadersFootersAndNotes) {
    std::ifstream in(QUENDA_SOURCE_DIR "/testdata/revise-pages.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto got = types(revise(text.str()));
    const std::vector<std::string> want = {
        "HEADER",        // three pages, boxes equal to whole units
        "SECTION-TEXT",  // only two pages
        "SECTION-TEXT",  "FOOTNOTE", "HEADER", "SECTION-TEXT",
        "SECTION-TITLE",  // bold, average size 10
        "HEADER",
        "HEADER",        // another box in the zone, same text
        "SECTION-TEXT",  // a caption never becomes a title
    };
    EXPECT_EQ(got, want);
}

// A line at the head of most pages that differs only by its number is the running head; the numbers of a
// listing's lines at the head of its pages are no running head.
TEST(Rectification, RunningHeadsWithTheirPageNumbers) {
    std::vector<std::string> records;
    for (int page = 0; page < 4; ++page) {
        const float width = page < 2 ? 0.0f : 6.0f;  // "10" is wider than "9"
        records.push_back(
            record("CHAPTER 1. OVERVIEW " + std::to_string(page + 8), page, 50, 20, 300 + width, 32));
        records.push_back(record(std::to_string(2396 + page * 51), page, 40, 60, 60, 70));
        records.push_back(record("Body text of the page", page, 50, 300, 550, 312));
    }
    const auto got = types(revise(doc(records)));
    for (int page = 0; page < 4; ++page) {
        EXPECT_EQ(got[3 * page], "HEADER") << page;
        EXPECT_EQ(got[3 * page + 1], "SECTION-TEXT") << page;
    }
}

// A line of a listing that stands at the same place on several pages, in the zone of the running heads but
// below the first lines of the page's text, is text of the page; the running head above it stays one.
TEST(Rectification, ARepeatedLineBelowThePageTextIsNoRunningHead) {
    const std::array<std::string, 3> above = {"\\\\printfield{note}%", "\\\\printfield{type}%",
                                              "\\\\printlist{language}%"};
    std::vector<std::string> records;
    for (int page = 0; page < 3; ++page) {
        records.push_back(record("Implementation", page, 400, 20, 500, 32));
        records.push_back(record(above[static_cast<std::size_t>(page)], page, 100, 73, 200, 85));
        records.push_back(record("\\\\newunit\\\\newblock", page, 100, 84, 180, 96));
        records.push_back(record("Body text of the page", page, 100, 300, 550, 312));
    }
    const auto got = types(revise(doc(records)));
    for (int page = 0; page < 3; ++page) {
        EXPECT_EQ(got[4 * page], "HEADER") << page;
        EXPECT_EQ(got[4 * page + 2], "SECTION-TEXT") << page;
    }
}

// Bold cells that stand in rows of the same two columns are a table's, not headings; a bold heading beside
// one line of the other column of a page in columns stays a heading.
TEST(Rectification, TableCellsAreNoSectionTitles) {
    const std::string bold = R"(, "bold": true)";
    std::vector<std::string> records;
    for (int row = 0; row < 3; ++row) {
        const float y = 100.0f + 16.0f * static_cast<float>(row);
        records.push_back(record("Name " + std::to_string(row), 0, 52, y, 110, y + 11, bold));
        records.push_back(
            record("Wraps call " + std::to_string(row), 0, 180, y + 0.5f, 300, y + 11.5f, bold));
    }
    for (int line = 0; line < 6; ++line) {
        const float y = 200.0f + 12.0f * static_cast<float>(line);
        records.push_back(record("Plain text of the page runs on here", 0, 52, y, 550, y + 11));
    }
    records.push_back(record("A last short line", 0, 52, 400, 200, 411));
    records.push_back(record("Results", 0, 310, 400, 380, 411, bold));
    const auto got = types(revise(doc(records)));
    for (int cell = 0; cell < 6; ++cell) {
        EXPECT_EQ(got[static_cast<std::size_t>(cell)], "SECTION-TEXT") << cell;
    }
    EXPECT_EQ(got.back(), "SECTION-TITLE");
}

// A table's bold head row whose second cell starts a unit right of the cells under it is the table's too.
TEST(Rectification, AHeadRowSetAUnitOffItsColumnsIsNoSectionTitle) {
    const std::string bold = R"(, "bold": true)";
    std::vector<std::string> records = {record("Input", 0, 52, 84, 80, 95, bold),
                                        record("Output Comment", 0, 181.4f, 84, 260, 95, bold)};
    for (int row = 0; row < 2; ++row) {
        const float y = 100.0f + 16.0f * static_cast<float>(row);
        records.push_back(record("\\\\mcite{set" + std::to_string(row) + "}", 0, 52, y, 110, y + 11));
        records.push_back(
            record("[" + std::to_string(row + 1) + "] Citing the set", 0, 180.2f, y, 300, y + 11));
    }
    for (int line = 0; line < 6; ++line) {
        const float y = 200.0f + 12.0f * static_cast<float>(line);
        records.push_back(record("Plain text of the page runs on here", 0, 52, y, 550, y + 11));
    }
    const auto got = types(revise(doc(records)));
    EXPECT_EQ(got[0], "SECTION-TEXT");
    EXPECT_EQ(got[1], "SECTION-TEXT");
}

// A cell's text wrapped onto a line of its own under its row is the table's, not a heading, set bold as it
// may be; a heading set larger right under the table's last row stays a heading.
TEST(Rectification, ACellsWrappedLineIsNoSectionTitle) {
    const std::string bold = R"(, "bold": true)";
    std::vector<std::string> records;
    for (int row = 0; row < 3; ++row) {
        const float y = 100.0f + 30.0f * static_cast<float>(row);
        records.push_back(record(row % 2 == 0 ? "true" : "false", 0, 142, y + 4, 163, y + 14));
        const std::string text = "Si le champ library est rempli, son contenu apparait dans la ";
        records.push_back(record(text + std::to_string(row), 0, 207, y, 539, y + 15));
    }
    records.insert(records.begin() + 2,
                   record("bibliographie (mais jamais).", 0, 207, 113.5f, 409, 128.5f, bold));
    for (int line = 0; line < 6; ++line) {
        const float y = 300.0f + 12.0f * static_cast<float>(line);
        records.push_back(record("Plain text of the page runs on here", 0, 52, y, 550, y + 11));
    }
    const auto got = types(revise(doc(records)));
    EXPECT_EQ(got[2], "SECTION-TEXT");
    // The same table with a heading set larger right under its last row.
    records.erase(records.begin() + 2);
    records.insert(records.begin() + 6, record("Examples of HZ", 0, 207, 175, 340, 195, bold, 14));
    const auto with_heading = types(revise(doc(records)));
    EXPECT_EQ(with_heading[6], "SECTION-TITLE");
}

// A short description read between the names set smaller in the margin beside it is no heading: its
// neighbours in the text are descriptions of its own size. A short line set larger between two paragraphs
// of the text set smaller stays one. The descriptions go without their stops here, which would make
// sentences of them whatever their place.
TEST(Rectification, ADescriptionBetweenNamesInTheMarginIsNoSectionTitle) {
    std::vector<std::string> records;
    const char* names[] = {"\\\\seenotedelim", "\\\\seriesnumberdelim", "\\\\seriespunct",
                           "\\\\strongcitedelim"};
    const char* texts[] = {
        "The delimiter before bibstring seenote",
        "The delimiter between series and number fields and the other fields after them",
        "The punctuation after the series field",
        "Some styles differentiate between the usual delimiter and a strong version of it"};
    for (int k = 0; k < 4; ++k) {
        const float y = 100.0f + 32.0f * static_cast<float>(k);
        records.push_back(record(names[k], 0, 60, y, 143, y + 10, "", 9));
        records.push_back(record(texts[k], 0, 178, y + 10, k % 2 == 0 ? 363 : 508, y + 24));
    }
    auto got = types(revise(doc(records)));
    EXPECT_EQ(got[1], "SECTION-TEXT");
    EXPECT_EQ(got[5], "SECTION-TEXT");
    // The same short line set larger between two paragraphs of the text set smaller.
    records = {record("A paragraph of the text set smaller than the line below it, across the page.", 0, 178,
                      100, 508, 110, "", 9),
               record("The delimiter before bibstring seenote", 0, 178, 120, 363, 134),
               record("Another paragraph of the text set smaller than the line above it, on the page.", 0,
                      178, 140, 508, 150, "", 9)};
    got = types(revise(doc(records)));
    EXPECT_EQ(got[1], "SECTION-TITLE");
}

// A command's description set in the command's size between rows of a command and its tag set smaller
// ("\\_" beside "kernel command*") stands in the size of the rows' text: no section title.
TEST(Rectification, ADescriptionBetweenRowsWithTagsSetSmallerIsNoSectionTitle) {
    const auto row = [](const std::string& name, float y) {
        const std::string lines = record(name, 0, 74, y, 87, y + 15, "", 11.96f) + "," +
                                  record("kernel command*", 0, 449, y + 1, 521, y + 14, "", 10);
        return record(name + " kernel command*", 0, 74, y, 521, y + 15, R"(, "lines": [)" + lines + "]", 10);
    };
    const auto got = types(revise(
        doc({row("\\\\_", 405), record("Produces the underscore symbol _.", 0, 84, 419, 254, 435, "", 11.96f),
             row("\\\\AA", 440), record("Produces the upper case A-ring.", 0, 84, 454, 232, 470, "", 11.96f),
             row("\\\\AE", 475)})));
    EXPECT_EQ(got[1], "SECTION-TEXT");
    EXPECT_EQ(got[3], "SECTION-TEXT");
}

// One paragraph of several lines, each line a record with the paragraph's page and style.
std::string lined(const std::vector<std::array<float, 4>>& boxes, const std::vector<std::string>& texts,
                  const std::string& extra = "") {
    float x0 = boxes.front()[0], y0 = boxes.front()[1], x1 = boxes.front()[2], y1 = boxes.front()[3];
    std::string lines;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& [a, b, c, d] = boxes[i];
        x0 = std::min(x0, a), y0 = std::min(y0, b), x1 = std::max(x1, c), y1 = std::max(y1, d);
        lines += (i ? "," : "") + record(texts[i], 0, a, b, c, d, extra);
    }
    std::string text;
    for (const auto& t : texts) {
        text += (text.empty() ? "" : " ") + t;
    }
    return record(text, 0, x0, y0, x1, y1, extra + R"(, "lines": [)" + lines + "]");
}

// The head of a table and its rows are no section titles, whether each row came as one paragraph of cells,
// the whole table as one, or the parser ran a row's cells into one line; the headings around the table are.
TEST(Rectification, TableHeadsAndJoinedRowsAreNoSectionTitles) {
    const std::string bold = R"(, "bold": true, "fontSize": 10)";
    const std::string plain = R"(, "fontSize": 10)";
    const std::string heading = R"(, "bold": true, "fontSize": 12)";
    const std::string body = "Plain text of the page runs on here, line after line";
    // Bold head cells over rows that the merging made one paragraph each.
    std::vector<std::string> report = {record("2 Orders", 0, 57, 80, 115, 94, heading),
                                       record("Depot", 0, 57, 100, 91, 112, bold),
                                       record("Sacks", 0, 298, 100, 330, 112, bold)};
    for (int row = 0; row < 3; ++row) {
        const float y = 116.0f + 16.0f * static_cast<float>(row);
        report.push_back(lined({{57, y, 110, y + 12}, {298, y, 317, y + 12}},
                               {"Hill " + std::to_string(row), std::to_string(412 + row)}, plain));
    }
    report.push_back(record("Outlook", 0, 57, 180, 110, 194, heading));
    for (int line = 0; line < 4; ++line) {
        const float y = 200.0f + 12.0f * static_cast<float>(line);
        report.push_back(record(body, 0, 57, y, 535, y + 11, plain));
    }
    // A centred head run into one line over a table that the merging made one paragraph, its numbers set
    // flush right.
    const std::string centred = plain + R"(, "alignment": "center")";
    std::vector<std::array<float, 4>> cells;
    std::vector<std::string> texts;
    const std::vector<std::string> numbers = {"412", "77", "5"};
    for (int row = 0; row < 3; ++row) {
        const float y = 50.0f + 12.0f * static_cast<float>(row);
        const float w = 5.5f * static_cast<float>(numbers[static_cast<std::size_t>(row)].size());
        cells.insert(cells.end(),
                     {{129, y, 154, y + 13}, {210 - w, y, 210, y + 13}, {272 - w, y, 272, y + 13}});
        texts.insert(texts.end(), {"Row" + std::to_string(row), numbers[static_cast<std::size_t>(row)],
                                   numbers[static_cast<std::size_t>(2 - row)]});
    }
    std::vector<std::string> paper = {record("Depot Programs Same label", 0, 129, 37, 272, 51, centred),
                                      lined(cells, texts, centred)};
    for (int line = 0; line < 4; ++line) {
        const float y = 120.0f + 12.0f * static_cast<float>(line);
        paper.push_back(record(body, 0, 40, y, 400, y + 11, plain));
    }
    // A row whose two cells the parser ran into one line, right below a row of the same columns.
    const std::vector<std::string> manual = {
        record("Functions", 0, 50, 165, 102, 179, heading),
        record("version ()", 0, 52, 188, 90, 199, bold),
        record("Wraps hb_version", 0, 180, 188, 269, 200, plain),
        record("shape (font, buffer) Wraps hb_shape.", 0, 52, 204, 259, 216, bold),
        record("Class Blob", 0, 50, 228, 106, 242, heading),
        record("Blob.new (data)", 0, 52, 251, 116, 261, bold),
        record("Wraps hb_blob_create.", 0, 180, 250, 296, 262, plain),
        record(body, 0, 50, 300, 535, 311, plain),
        record(body, 0, 50, 312, 535, 323, plain),
    };
    // A head row set small a little further off, over a column of centred values; a heading set large as
    // far below the table is one.
    std::vector<std::string> values = {
        record("VALUE MEANING", 0, 56.7f, 354, 138, 363.2f, R"(, "bold": true, "fontSize": 8)")};
    for (int row = 0; row < 4; ++row) {
        const float y = 374.0f + 14.5f * static_cast<float>(row);
        values.push_back(record(std::to_string(row), 0, 68.2f, y, 74.5f, y + 11.6f, plain));
        values.push_back(
            record("what the value " + std::to_string(row) + " does", 0, 96, y, 206, y + 11.6f, plain));
    }
    values.push_back(
        record("Examples of the meanings", 0, 56.7f, 438, 300, 455, R"(, "bold": true, "fontSize": 15.8)"));
    for (int line = 0; line < 4; ++line) {
        const float y = 470.0f + 12.0f * static_cast<float>(line);
        values.push_back(record(body, 0, 56.7f, y, 535, y + 11, plain));
    }
    struct Case {
        std::string name;
        std::vector<std::string> records;
        std::vector<std::string> titles;  // the texts that are section titles; every other one is text
    };
    const std::vector<Case> cases = {
        {"head cells over rows of cells", report, {"2 Orders", "Outlook"}},
        {"head run into one line", paper, {}},
        {"row run into one line", manual, {"Functions", "Class Blob"}},
        {"small head over centred values", values, {"Examples of the meanings"}}};
    for (const auto& c : cases) {
        for (const auto& p : revise(doc(c.records))) {
            const std::string text = paragraph_text(p);
            const bool title = std::find(c.titles.begin(), c.titles.end(), text) != c.titles.end();
            EXPECT_EQ(std::string(ParagraphType_name(p.read()->type)),
                      std::string(title ? "SECTION-TITLE" : "SECTION-TEXT"))
                << c.name << ": " << text;
        }
    }
}

// A page's number written out at its foot or head marks the footer or header even on a one-page
// document; the same words in the text are text.
TEST(Rectification, APageNumberWrittenOutIsTheFooter) {
    const auto got = types(revise(doc({
        record("Page 1 of 1", 0, 480, 760, 540, 772),
        record("page 3", 0, 480, 20, 540, 32),
        record("Page 1 of 1", 0, 56, 300, 120, 312),
        record("Page 1 of the report", 0, 480, 780, 560, 792),
    })));
    EXPECT_EQ(got, (std::vector<std::string>{"FOOTER", "HEADER", "SECTION-TEXT", "SECTION-TEXT"}));
}

// A title of two rows that came as two paragraphs is one title; numbered headings one below the other
// stay two.
TEST(Rectification, ATitleOfTwoRowsIsOneTitle) {
    const std::string bold = R"(, "bold": true)";
    std::vector<std::string> records = {
        record("Quarterly Report on the Seed Stock", 0, 56, 100, 400, 114, bold),
        record("of the Northern Valley", 0, 56, 114, 260, 128, bold),
        record("2 Methods", 0, 56, 200, 140, 214, bold),
        record("2.1 Data", 0, 56, 214, 120, 228, bold),
    };
    for (int line = 0; line < 6; ++line) {
        const float y = 300.0f + 12.0f * static_cast<float>(line);
        records.push_back(record("Plain text of the page runs on here", 0, 56, y, 550, y + 11));
    }
    const auto got = revise(doc(records));
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(paragraph_text(got[0]), "Quarterly Report on the Seed Stock of the Northern Valley");
    EXPECT_EQ(types(got), (std::vector<std::string>{"SECTION-TITLE", "SECTION-TITLE", "SECTION-TITLE",
                                                    "SECTION-TEXT", "SECTION-TEXT", "SECTION-TEXT",
                                                    "SECTION-TEXT", "SECTION-TEXT", "SECTION-TEXT"}));
    EXPECT_EQ(got[0].read()->positions.bboxes.front(), (Box{56, 100, 400, 128}));
}

// A note that the page break cut goes on at the foot of the next page, below its text: the rest joins the
// note. An example set below the text in another size, or a listing's line, is no rest of it.
TEST(Rectification, TheRestOfACutNoteJoinsIt) {
    struct Case {
        std::string rest;
        float size;
        bool joined;
    };
    const std::vector<Case> cases = {
        {"goes on here to its end.", 8, true},
        {"(and so) it goes on to its end.", 8, true},
        {"goes on here in the size of the text.", 10, false},
        {"\\\\renewcommand{\\\\x}{y}", 8, false},
        {"Another Paragraph set small.", 8, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> records;
        for (int page = 0; page < 2; ++page) {
            for (int line = 0; line < 8; ++line) {
                const float y = 100.0f + 40.0f * static_cast<float>(line);
                records.push_back(
                    record("Body text of the page, line " + std::to_string(line), page, 56, y, 550, y + 11));
            }
        }
        records.insert(records.begin() + 8,
                       record("1Note that starts on this page and", 0, 56, 700, 400, 708, "", 8));
        records.push_back(record(c.rest, 1, 56, 690, 400, 698, "", c.size));
        const auto got = revise(doc(records));
        ASSERT_EQ(got.size(), c.joined ? 17u : 18u) << c.rest;
        EXPECT_EQ(got[8].read()->type, ParagraphType::Footnote) << c.rest;
        if (c.joined) {
            EXPECT_EQ(paragraph_text(got[8]), "1Note that starts on this page and " + c.rest);
            EXPECT_EQ(got[8].read()->positions.page_nos, (std::vector<std::int32_t>{0, 1}));
        }
    }
}

// Lines at the foot of a page that go on with the text above them, in its size and spacing or under a
// heading, are that text (a listing run down to the foot, its line numbers with it); a note stands apart
// from the text, is set smaller, or opens with its mark.
TEST(Rectification, AListingAtTheFootOfThePageIsNoNote) {
    struct Case {
        std::string name;
        std::vector<std::string> foot;  // the records below the page's body
        std::vector<std::string> types;
    };
    const auto listing = [](float y0, int number) {
        std::vector<std::string> out;
        for (int k = 0; k < 3; ++k) {
            const float y = y0 + 14.0f * static_cast<float>(k);
            out.push_back(record(std::to_string(number + k), 0, 64, y + 2, 82, y + 7, "", 5));
            out.push_back(record("\\\\usebibmacro{part}%", 0, 101, y, 300, y + 9, "", 9));
        }
        return out;
    };
    // Each line of code with the smaller number of the line under it, as the merge joins them, and the
    // last line set with its number: a paragraph's size is its first line's, not the average with its
    // number.
    const auto numbered = [](float y0, int number) {
        std::vector<std::string> out;
        for (int k = 0; k < 2; ++k) {
            const float y = y0 + 14.0f * static_cast<float>(k);
            const std::string code = "{cur.,\\\\addabbrvspace trad.}},";
            const std::string next = std::to_string(number + k + 1);
            out.push_back(record(code + " " + next, 0, 101, y, 300, y + 12,
                                 R"(, "lines": [)" + record(code, 0, 101, y, 300, y + 12, "", 9) + "," +
                                     record(next, 0, 64, y + 16, 82, y + 21, "", 5) + "]",
                                 9));
        }
        const float y = y0 + 28.0f;
        out.push_back(record(std::to_string(number + 2) + " editorstrcoin = {{curatori}}", 0, 64, y, 300,
                             y + 12, "", 9));
        return out;
    };
    std::vector<Case> cases = {
        {"a listing run down to the foot", listing(630, 1128), std::vector<std::string>(6, "SECTION-TEXT")},
        {"a listing run down to the foot, its numbers in its paragraphs", numbered(630, 3176),
         std::vector<std::string>(3, "SECTION-TEXT")},
        {"a listing under a heading at the foot",
         [&] {
             auto out = std::vector<std::string>{
                 record("7.4 Unpublished works", 0, 64, 664, 300, 676, R"(, "bold": true)", 12)};
             const auto rows = listing(684, 1130);
             out.insert(out.end(), rows.begin(), rows.end());
             return out;
         }(),
         std::vector<std::string>(6, "SECTION-TEXT")},
        {"a listing's last lines under a comment, a number set apart from its code",
         {record("293 }", 0, 64, 560, 300, 569, "", 8),
          record("\\\\get@current@properties This retrieves the properties.", 0, 16, 610, 477, 620, "", 9),
          record("294 \\\\def\\\\get@current@properties{%", 0, 64, 637, 281, 645, "", 8),
          record("295", 0, 64, 649, 76, 656, "", 6), record("\\\\begingroup", 0, 98, 648, 150, 656, "", 8),
          record("296 \\\\@xp\\\\get@nth@property", 0, 64, 660, 474, 667, "", 8)},
         std::vector<std::string>(6, "SECTION-TEXT")},
        {"notes numbered on from the mark of an example's note in the text are notes",
         {record("76 Clausewitz: Vom Kriege, S. 22.", 0, 64, 560, 300, 569, "", 9),
          record("77 Außerdem wird der Fußnotenbereich verschoben.", 0, 64, 700, 400, 708, "", 8),
          record("78 Um die Dicke des Strichs zu ändern.", 0, 64, 710, 400, 718, "", 8)},
         {"SECTION-TEXT", "FOOTNOTE", "FOOTNOTE"}},
        {"a note set apart",
         {record("1Note that starts below the text.", 0, 64, 700, 400, 708, "", 8),
          record("2Another note.", 0, 64, 710, 400, 718, "", 8)},
         {"FOOTNOTE", "FOOTNOTE"}},
        {"a note under a heading opens with its mark",
         {record("6 Installation", 0, 64, 686, 300, 699, R"(, "bold": true)", 12),
          record("∗someone@example.org", 0, 64, 704, 400, 714, "", 8)},
         {"SECTION-TITLE", "FOOTNOTE"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> records;
        for (int line = 0; line < 8; ++line) {
            const float y = 100.0f + 14.0f * static_cast<float>(line);
            records.push_back(
                record("\\\\usebibmacro{body}% line " + std::to_string(line), 0, 101, y, 300, y + 9, "", 9));
        }
        const float last = c.name.starts_with("a listing run") ? 616.0f : 500.0f;
        records.push_back(record("\\\\usebibmacro{last}%", 0, 101, last, 300, last + 9, "", 9));
        records.insert(records.end(), c.foot.begin(), c.foot.end());
        const auto got = types(revise(doc(records)));
        ASSERT_EQ(got.size(), 9 + c.foot.size()) << c.name;
        std::vector<std::string> foot(got.begin() + 9, got.end());
        if (c.name.find("heading") != std::string::npos && c.name.starts_with("a listing")) {
            foot.erase(foot.begin());  // the heading
        }
        EXPECT_EQ(foot, c.types) << c.name;
    }
}

TEST(Rectification, ZoneBoundariesAreStrict) {
    // Bottom edge exactly 0.15 of the page: no header; top edge exactly 0.9: no footer.
    auto header = types(revise(doc({record("Top", 0, 10, 100, 50, 120), record("Top", 1, 10, 100, 50, 120),
                                    record("Top", 2, 10, 100, 50, 120)})));
    EXPECT_EQ(header, (std::vector<std::string>(3, "SECTION-TEXT")));
    auto footer = types(revise(doc({record("Foot", 0, 10, 720, 50, 730), record("Foot", 1, 10, 720, 50, 730),
                                    record("Foot", 2, 10, 721, 50, 730)})));
    EXPECT_EQ(footer, (std::vector<std::string>{"SECTION-TEXT", "SECTION-TEXT", "SECTION-TEXT"}));
}

TEST(Rectification, KeysUseWholeUnitsAndImagesCount) {
    // 56.2 and 56.9 share the key 56; 57.1 does not.
    auto units =
        types(revise(doc({record("Head", 0, 56.2f, 10, 300, 40), record("Head", 1, 56.9f, 10, 300, 40),
                          record("Head", 2, 57.1f, 10, 300, 40)})));
    EXPECT_EQ(units, (std::vector<std::string>(3, "SECTION-TEXT")));

    PipelineContext context;
    for (int page = 0; page < 3; ++page) {
        Paragraph image;
        image.type = ParagraphType::Image;
        image.positions.bboxes = {Box{10, 10, 100, 50}};
        image.positions.page_nos = {page};
        image.positions.page_height = 800;
        context.paragraphs.emplace_back(std::move(image));
    }
    Paragraph other;
    other.type = ParagraphType::Image;
    other.positions.bboxes = {Box{300, 20, 400, 60}};
    other.positions.page_nos = {2};
    other.positions.page_height = 800;
    context.paragraphs.emplace_back(std::move(other));
    ASSERT_TRUE(make_revise_stage()->run(context));
    EXPECT_EQ(types(context.paragraphs), (std::vector<std::string>(4, "HEADER")));
}

TEST(Rectification, FootnotesOnTheSameLine) {
    auto got = types(
        revise(doc({record("Body", 0, 10, 100, 500, 110), record("∗Equal contribution", 0, 10, 700, 100, 710),
                    record("Table values are rounded", 0, 120, 700, 300, 710),
                    record("12.5% of the samples", 0, 10, 720, 100, 730),
                    record("Table values are rounded", 0, 10, 740, 100, 750)})));
    EXPECT_EQ(got, (std::vector<std::string>{"SECTION-TEXT", "FOOTNOTE", "FOOTNOTE", "SECTION-TEXT",
                                             "SECTION-TEXT"}));
    // To the right on the same line, the percentage's own footnote match makes it a note.
    auto right = types(
        revise(doc({record("Body", 0, 10, 100, 500, 110), record("Note text here", 0, 10, 700, 100, 710),
                    record("12.5% of the samples", 0, 120, 700, 300, 710)})));
    EXPECT_EQ(right, (std::vector<std::string>{"SECTION-TEXT", "SECTION-TEXT", "FOOTNOTE"}));
}

TEST(Rectification, SerialNumbersAndHeadingSizes) {
    const std::string bold = R"(, "bold": true)";
    auto ps = revise(doc({
        record("1。 概述", 0, 10, 100, 500, 110),
        record("Body text", 0, 10, 120, 500, 130, R"(, "fontSize": 10)"),
        record("Results", 0, 10, 140, 500, 150, R"(, "fontSize": 11)"),
        record("More body", 0, 10, 160, 500, 170, R"(, "fontSize": 9)"),
        record("Introduction", 0, 10, 180, 500, 190, R"(, "fontSize": 12)" + bold),
        record("one two three four five six seven eight nine", 0, 10, 200, 500, 210,
               R"(, "fontSize": 10)" + bold),
        record("[12]. Smith", 0, 10, 220, 500, 230, R"(, "fontSize": 10)" + bold),
        record("Centred = x", 0, 10, 240, 500, 250, R"(, "fontSize": 10, "alignment": "center")"),
    }));
    EXPECT_EQ(ps[0].read()->serial_number, "1。");
    // CJK text never becomes a title, even with a serial number. "Introduction", set larger than the page's
    // body text (10 pt), is a title at 12 pt too.
    EXPECT_EQ(types(ps),
              (std::vector<std::string>{"SECTION-TEXT", "SECTION-TEXT", "SECTION-TITLE", "SECTION-TEXT",
                                        "SECTION-TITLE", "SECTION-TEXT", "SECTION-TEXT", "SECTION-TEXT"}));
}

// A line set larger or bolder than the lines around it that ends with its stop is a sentence (the comment
// of documented code, the line that leads into an example), unless a section's number opens it; a heading's
// own ellipsis or abbreviation ends no sentence.
TEST(Rectification, ASentenceSetApartIsNoSectionTitle) {
    const std::string code = R"(, "fontSize": 9)";
    struct Case {
        const char* text;
        const char* style;
        const char* type;
    };
    const Case cases[] = {
        {"Invert the first author's name.", R"(, "fontSize": 10)", "SECTION-TEXT"},
        {"The bibliography result is:", R"(, "fontSize": 9, "bold": true)", "SECTION-TEXT"},
        {"Maintitle and volume in the same block.", R"(, "fontSize": 12)", "SECTION-TEXT"},
        {"Formatting the year", R"(, "fontSize": 10)", "SECTION-TITLE"},
        {"16.4.2 Ibid.", R"(, "fontSize": 10)", "SECTION-TITLE"},
        {"4.1.1 Festschrift, commemorative volume, catalogue etc.", R"(, "fontSize": 9, "bold": true)",
         "SECTION-TITLE"},
        {"7.1.2 --prefix, --bindir, . . .", R"(, "fontSize": 10)", "SECTION-TITLE"},
        {"What is a style?", R"(, "fontSize": 10)", "SECTION-TITLE"},
        {"Shortforms make sense in footnotes only!", R"(, "fontSize": 10)", "SECTION-TEXT"},
    };
    for (const Case& c : cases) {
        const auto got = types(revise(doc(
            {record("2032 {#1}}%", 0, 60, 100, 400, 110, code), record(c.text, 0, 60, 120, 300, 132, c.style),
             record("2033 renewbibmacro*{title}{%", 0, 60, 140, 400, 150, code)})));
        EXPECT_EQ(got[1], c.type) << c.text;
    }
}

// A listing's line of code set larger than the numbers of the empty lines around it, numbered on from
// them, is no heading; a numbered heading set so between numbers is.
TEST(Rectification, AListingsLineBetweenTheNumbersOfEmptyLinesIsNoSectionTitle) {
    struct Case {
        int number;
        std::string code;
        std::string type;
    };
    for (const auto& c : std::vector<Case>{{151, "\\\\ProcessOptions\\\\relax", "SECTION-TEXT"},
                                           {2581, "MACRO {sep} {\\\"September\\\"}", "SECTION-TEXT"},
                                           {11, "Font utilities", "SECTION-TITLE"}}) {
        const std::string line = std::to_string(c.number) + " " + c.code;
        const auto got =
            types(revise(doc({record(std::to_string(c.number - 1), 0, 130, 100, 142, 107, "", 7),
                              record(line, 0, 130, 111, 300, 120, "", 9),
                              record(std::to_string(c.number + 1), 0, 130, 122, 142, 129, "", 7)})));
        EXPECT_EQ(got[1], c.type) << line;
    }
}

// A bold line in lower case that ends with its pages is an index's entry, and one in small roman figures
// alone a page's number; a letter or a name alone heads its part of an index.
TEST(Rectification, AnIndexEntryOrAPageNumberSetBoldIsNoSectionTitle) {
    const std::string bold = R"(, "fontSize": 10, "bold": true)";
    const std::string body = "Each entry of the index gives the pages where its term is told of.";
    for (const auto& [line, type] :
         std::vector<std::pair<std::string, std::string>>{{"marginkern 135", "SECTION-TEXT"},
                                                          {"f fence 138 fraction 119, 138", "SECTION-TEXT"},
                                                          {"xxiv", "SECTION-TEXT"},
                                                          {"c", "SECTION-TITLE"},
                                                          {"sha2", "SECTION-TITLE"},
                                                          {"pdfscanner", "SECTION-TITLE"}}) {
        const auto got = types(revise(doc({record(body, 0, 10, 100, 500, 110, R"(, "fontSize": 10)"),
                                           record(line, 0, 10, 120, 200, 130, bold),
                                           record(body, 0, 10, 140, 500, 150, R"(, "fontSize": 10)")})));
        EXPECT_EQ(got[1], type) << line;
    }
}

TEST(Rectification, LinesBolderOrLargerThanThePageBodyAreTitles) {
    // At 12 pt, where the small-font rules end: bold on a page of regular text, or larger, is a title.
    const std::string size = R"(, "fontSize": 12)";
    const std::string bold = size + R"(, "bold": true)";
    const std::string body = "Seed sold by the depots is tested before it leaves";
    auto regular = types(
        revise(doc({record(body, 0, 10, 100, 500, 110, size), record("Abstract", 0, 10, 120, 500, 130, bold),
                    record(body, 0, 10, 140, 500, 150, size),
                    record("Conclusion", 0, 10, 160, 500, 170, R"(, "fontSize": 14)"),
                    record(body, 0, 10, 180, 500, 190, size), record("2023 2024", 0, 10, 200, 500, 210, bold),
                    record("void sha256_init (struct ctx)", 0, 10, 220, 500, 230, bold)})));
    // Numbers alone (a table's bold head) and a bold line of code are no titles.
    EXPECT_EQ(regular,
              (std::vector<std::string>{"SECTION-TEXT", "SECTION-TITLE", "SECTION-TEXT", "SECTION-TITLE",
                                        "SECTION-TEXT", "SECTION-TEXT", "SECTION-TEXT"}));
    // On a page whose body text is bold, a bold line does not stand out.
    auto all_bold = types(
        revise(doc({record(body, 0, 10, 100, 500, 110, bold), record("Abstract", 0, 10, 120, 500, 130, bold),
                    record(body, 0, 10, 140, 500, 150, bold)})));
    EXPECT_EQ(all_bold, (std::vector<std::string>(3, "SECTION-TEXT")));
}

}  // namespace
}  // namespace quenda
