/*
 * Feeds the DOCX parser packages built in memory or read from fixtures, and checks the exact text,
 * the limit and the failures. The helper paragraph writes the XML of one paragraph, and
 * docx_with_body makes a package around it. The tests go from which elements count, through where
 * reading stops and what is logged then, to broken and very large packages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parsers.hpp"
#include "test_support.hpp"

namespace carrisk {
namespace {

using namespace carrisk::testing;

// Makes one run per string. The strings go into the XML unescaped, so they must not contain markup
// characters.
std::string paragraph(const std::vector<std::string>& runs) {
    std::string xml = "<w:p>";
    for (const auto& r : runs)
        xml += "<w:r><w:t xml:space=\"preserve\">" + r + "</w:t></w:r>";
    return xml + "</w:p>";
}

TEST(DocxParser, ReadsBodyParagraphsDirectRunsAndTheirTextOnly) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    // Each direct paragraph gives a line feed even without text, so a hyperlink alone yields "\n",
    // while a table alone yields nothing.
    const std::vector<Case> cases = {
        {"runs join without a separator", paragraph({"Hel", "lo"}) + paragraph({"world"}), "Hello\nworld\n"},
        {"empty paragraphs", "<w:p/><w:p></w:p><w:p><w:r/></w:p>", "\n\n\n"},
        {"hyperlink only", "<w:p><w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>", "\n"},
        {"table only", "<w:tbl><w:tr><w:tc>" + paragraph({"cell"}) + "</w:tc></w:tr></w:tbl>", ""},
        {"tabs and breaks add nothing", "<w:p><w:r><w:t>a</w:t><w:tab/><w:br/><w:t>b</w:t></w:r></w:p>",
         "ab\n"},
        {"no paragraphs", "", ""},
    };
    for (const auto& c : cases) {
        auto text = parse_docx(docx_with_body(c.body));
        ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

TEST(DocxParser, StopsSoonAfterTheLimit) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    const std::string a1999(1999, 'a');
    const std::string a1998(1998, 'a');
    // The line feed counts towards the limit: 1999 + 1 = 2000 passes it, while 1998 + 1 = 1999
    // does not, so "next" is still read. In the last case 1000 + 900 + 200 = 2100 passes it inside
    // the paragraph, which drops "dddd" and the following paragraph.
    const std::vector<Case> cases = {
        {"1999 bytes plus line feed ends the reading", paragraph({a1999}) + paragraph({"next"}),
         a1999 + "\n"},
        {"1998 bytes plus line feed goes on", paragraph({a1998}) + paragraph({"next"}), a1998 + "\nnext\n"},
        {"the run that passes the limit ends the paragraph",
         paragraph({std::string(1000, 'a'), std::string(900, 'b'), std::string(200, 'c'), "dddd"}) +
             paragraph({"x"}),
         std::string(1000, 'a') + std::string(900, 'b') + std::string(200, 'c') + "\n"},
    };
    for (const auto& c : cases) {
        LogCapture logs(log::Level::info);
        auto text = parse_docx(docx_with_body(c.body));
        ASSERT_TRUE(text.has_value()) << c.name;
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

TEST(DocxParser, LogsThePassedLimitInsideAndAfterTheParagraph) {
    LogCapture logs(log::Level::info);
    auto text = parse_docx(docx_with_body(paragraph({std::string(1000, 'a'), std::string(1100, 'b')})));
    ASSERT_TRUE(text.has_value());
    std::vector<std::string> messages;
    for (const auto& l : logs.lines())
        if (l.message.rfind("Got enough text until paragraph: ", 0) == 0)
            messages.push_back(l.message);
    // 1000 + 1100 bytes pass the limit inside the paragraph, and the line feed makes 2101 for the
    // second message. The paragraph has no id of its own, so its number 1 is logged.
    EXPECT_EQ(messages, (std::vector<std::string>{"Got enough text until paragraph: 1, len: 2100",
                                                  "Got enough text until paragraph: 1, len: 2101"}));
}

TEST(DocxParser, MixedFixtureGivesItsParagraphLines) {
    auto text = parse_docx(testing::read_bytes(fixture("mixed.docx")));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "Hello\nSecond paragraph\n\n\nLast line\n");
}

TEST(DocxParser, BrokenPackagesFailWithTheReadersReason) {
    // The cases fail at different steps: reading the archive, finding the default main part, and
    // parsing XML that ends early although the part was not truncated.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"not a zip", testing::bytes_of("just some text")},
        {"no main part", testing::zip_package({{"other.xml", "<a/>"}})},
        {"malformed xml", testing::zip_package({{"word/document.xml", "<w:document><w:body>"}})},
    };
    for (const auto& [name, bytes] : cases) {
        auto text = parse_docx(bytes);
        ASSERT_FALSE(text.has_value()) << name;
        EXPECT_THAT(text.error().to_string(), StartsWith("Parse error: Failed to parse DOCX: ")) << name;
    }
}

// The archive reader gives no message for this file, so "unknown error" stands in its place.
TEST(DocxParser, AReaderErrorWithoutATextIsStillAClearError) {
    auto text = parse_docx(testing::read_bytes(testing::testdata("zip_error_without_text.docx")));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().to_string(),
              "Parse error: Failed to parse DOCX: invalid ZIP package: unknown error");
}

// The part passes the cap before enough text is found, so the call fails instead of returning a
// partial text.
TEST(DocxParser, APackageInflatingToAGibibyteFailsWithAClearError) {
    auto text = parse_docx(testing::read_bytes(fixture("bomb.docx")));
    ASSERT_FALSE(text.has_value());
    EXPECT_THAT(text.error().text,
                StartsWith("Failed to parse DOCX: word/document.xml inflates to more than "));
}

TEST(DocxParser, AHugeMainPartWithEnoughTextEarlyStillGivesItsText) {
    std::string body;
    for (int i = 0; i < 400; ++i)
        body += paragraph({std::string(100, 'p')});
    // These 20 MiB push the part over the 16 MiB cap, so the XML is cut inside this paragraph. The
    // walk has stopped long before it.
    body += "<w:p><w:r><w:t>" + std::string(20u * 1024 * 1024, 'z') + "</w:t></w:r></w:p>";
    auto text = parse_docx(docx_with_body(body));
    ASSERT_TRUE(text.has_value()) << text.error();
    // Each paragraph adds 100 bytes and a line feed. After 19 the text has 1919 bytes, still
    // within the limit; after 20 it has 2020 and reading stops.
    EXPECT_EQ(text->size(), 20u * 101);
}

}  // namespace
}  // namespace carrisk
