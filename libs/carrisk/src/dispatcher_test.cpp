/*
 * Drives the library through its entry points and checks what a caller sees: the returned text or
 * error, and the log lines written on the way. Bytes with an extension go to the dispatcher
 * directly or through parse_document, while a path first has its name checked and its file read.
 * Each LogCapture is created before the call it observes, so its lines belong to the calls that
 * follow it. The last two tests check plain functions, the extension rule and the two printed
 * forms of an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "carrisk/carrisk.hpp"
#include "context.hpp"
#include "test_support.hpp"

namespace carrisk {
namespace {

using namespace carrisk::testing;

// Matching is by extension alone, and both the error and the log repeat it unchanged: "TXT" stays
// upper case in both messages.
TEST(Dispatcher, UnsupportedExtensionsAreLoggedWithTheExtensionAsPassed) {
    for (const std::string ext : {"txt", "doc", "tif", "tiff", "webp", "jfif", "", "TXT"}) {
        // A new capture for each extension keeps the count at exactly one line per failed call.
        LogCapture logs;
        auto text = dispatch_document(testing::bytes_of("plain"), ext);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().to_string(), "Parse error: Unsupported file type: " + ext);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(logs.lines()[0].target, "carrisk::dispatcher");
        EXPECT_EQ(logs.lines()[0].message,
                  "parse from " + ext + " failed: Parse error: Unsupported file type: " + ext);
    }
}

// "Pdf" reaches the PDF parser although its case is mixed, and the success line still says "Pdf".
TEST(Dispatcher, TheLowerCasedExtensionChoosesTheParserAndTheLogKeepsItsCase) {
    TempDir root;
    FakeEngine engine;
    LogCapture logs(log::Level::info);
    auto text = dispatch_document(read_bytes(fixture("text15.pdf")), "Pdf",
                                  testing::fake_context(engine, root.path()));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(
        logs.has(log::Level::info, "parsed from Pdf success, length: " + std::to_string(text->size())));

    // DOCX bytes passed as "PDF" fail inside the PDF loader, which shows that the extension, not
    // the content, picks the parser.
    auto docx_as_pdf = dispatch_document(read_bytes(fixture("mixed.docx")), "PDF",
                                         testing::fake_context(engine, root.path()));
    ASSERT_FALSE(docx_as_pdf.has_value());
    EXPECT_THAT(docx_as_pdf.error().text, StartsWith("Load binary to pdf doc failed: "));
    EXPECT_TRUE(
        logs.has(log::Level::error, "parse from PDF failed: Parse error: Load binary to pdf doc failed: "));
}

TEST(LibraryEntries, PathEntryChecksTheNameBeforeReadingTheFile) {
    TempDir dir;
    // Both files exist and can be read, so the error can only come from the name check.
    for (const std::string name : {"noext", ".pdf"}) {
        std::ofstream(dir.path() / name) << "exists";
        auto text = parse_document_from_path(dir.path() / name);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().debug(), "ParseError(\"Invalid file extension\")") << name;
    }
    LogCapture logs;
    auto missing = parse_document_from_path(dir.path() / "missing.pdf");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "Parse error: Failed to read file: No such file or directory (os error 2)");
    // A failed read returns before the dispatcher runs, so no line is captured.
    EXPECT_TRUE(logs.lines().empty());

    // The byte 0xFF is not valid UTF-8. No such file is created, yet the error is about the path,
    // so this check also comes before the read.
    auto invalid = parse_document_from_path(dir.path() / std::string("bad\xff.pdf"));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().text, "Invalid file path");
}

TEST(LibraryEntries, PathAndBytesEntriesRunTheParsers) {
    auto from_path = parse_document_from_path(fixture("mixed.docx"));
    ASSERT_TRUE(from_path.has_value()) << from_path.error();
    EXPECT_EQ(*from_path, "Hello\nSecond paragraph\n\n\nLast line\n");

    LogCapture logs(log::Level::info);
    auto from_bytes = parse_document(read_bytes(fixture("mixed.docx")), "DOCX");
    ASSERT_TRUE(from_bytes.has_value());
    EXPECT_EQ(*from_bytes, *from_path);
    ASSERT_FALSE(logs.lines().empty());
    // The outermost span is printed first and carries the extension in the caller's case.
    EXPECT_THAT(logs.lines().back().spans, StartsWith("parse_document{file_ext=DOCX}"));
}

TEST(FileExtension, IsThePartAfterTheLastDotOfTheName) {
    // "name." has an extension that is empty, while ".pdf" has none because its only dot starts
    // the name. A dot in a directory name does not count, and an extension that is not UTF-8
    // counts as none.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a/b/report.final.PDF", "PDF"}, {"name.", ""},
        {".pdf", std::nullopt},          {"noext", std::nullopt},
        {"dir.d/noext", std::nullopt},   {"x.\xff", std::nullopt},
    };
    for (const auto& [path, ext] : cases)
        EXPECT_EQ(file_extension(path), ext) << path;
}

TEST(DocParseError, DisplayAndDebugForms) {
    using K = DocParseError::Kind;
    // The display form prints the text raw; the debug form quotes it and escapes quotes and line
    // feeds. NoFileSelected prints no text in either form.
    const std::vector<std::tuple<DocParseError, std::string, std::string>> cases = {
        {{K::ParseError, "Invalid file extension"},
         "Parse error: Invalid file extension",
         "ParseError(\"Invalid file extension\")"},
        {{K::IoError, "denied"}, "IO error: denied", "IoError(\"denied\")"},
        {{K::UnsupportedFormat, "tif"}, "File format not supported: tif", "UnsupportedFormat(\"tif\")"},
        {{K::NoFileSelected, ""}, "No file selected", "NoFileSelected"},
        {{K::ParseError, "say \"hi\"\n"}, "Parse error: say \"hi\"\n", "ParseError(\"say \\\"hi\\\"\\n\")"},
    };
    for (const auto& [error, display, debug] : cases) {
        EXPECT_EQ(error.to_string(), display);
        EXPECT_EQ(error.debug(), debug);
    }
}

}  // namespace
}  // namespace carrisk
