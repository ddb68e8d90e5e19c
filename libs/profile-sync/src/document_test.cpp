/*
 * Checks what document_text returns, sends and logs, both when a parsing service reads the
 * document and when a default DocumentSource has the text extracted locally. Where a reply is
 * needed, a test scripts it with DocumentService::answer() and then calls text(), which blocks
 * until the coroutine has finished. The request is read back raw from the loopback fake, so
 * headers and multipart bytes are compared as they were sent. A log Capture has to exist before
 * the call whose records it is to hold.
 */
#include "profile_sync/document.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::filesystem::path write_file(const std::filesystem::path& path, std::string_view content) {
    // The stream's destructor closes the file on return, so the content is flushed before a caller
    // hands the path on. Binary mode writes the bytes exactly as given.
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

struct DocumentService {
    test_support::OpenAiFake fake;
    DocumentSource source;

    DocumentService() {
        // Without this the source keeps its default mode, which extracts the text locally and
        // would leave the fake unasked.
        source.mode = conf::ServerMode::Server;
        source.quenda_url = fake.url() + "/parse";
    }
    void answer(int status, std::string body, std::string type = "application/json") {
        fake.server().script("POST", "/parse",
                             {test_support::Reply(status, std::move(body), std::move(type))});
    }
    tl::expected<std::string, Error> text(const std::filesystem::path& path) {
        return common::block_on(document_text(path, source));
    }
};

TEST(DocumentText, UploadsTheFileAsOneMultipartPart) {
    test_support::TempDir dir;
    DocumentService service;
    // The body decides, not the status: a 500 whose JSON holds a string under "text" is a success,
    // and "pages" is ignored.
    service.answer(500, R"({"pages":3,"text":"abc"})");
    // The name holds a quote and a backslash, which need escaping inside the quoted filename, and
    // an upper-case extension, which must still give application/pdf.
    const auto file = write_file(dir.path() / "a\"b\\c.PDF", "%PDF-1.4 body");
    auto text = service.text(file);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    EXPECT_EQ(*text, "abc");

    const auto raw = service.fake.raw_requests();
    ASSERT_EQ(raw.size(), 1U);
    const auto& request = raw[0];
    EXPECT_EQ(request.request_line(), "POST /parse HTTP/1.1");
    EXPECT_THAT(request.header("Content-Type").value_or(""), StartsWith("multipart/form-data; boundary="));
    // The header is an optional, so a missing one fails the comparison too. The length covers the
    // whole multipart body with its boundaries, not just the 13 bytes of the file.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.header("Accept"), "*/*");
    for (const char* absent : {"User-Agent", "Authorization", "Expect", "Transfer-Encoding"}) {
        EXPECT_FALSE(request.header(absent).has_value()) << absent;
    }
    // Without the C++ escapes the expected name reads a\"b\\c.PDF: the quote and the backslash
    // each get a backslash in front, and the case of the extension is kept.
    EXPECT_THAT(request.body,
                HasSubstr("Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c.PDF\"\r\n"
                          "Content-Type: application/pdf\r\n\r\n%PDF-1.4 body\r\n"));
}

TEST(DocumentText, ControlCharactersInTheNameCannotEndThePartHeader) {
    test_support::TempDir dir;
    DocumentService service;
    service.answer(200, R"({"text":"x"})");
    // A raw CR LF would end the Content-Disposition line and turn the rest of the name into a
    // header of its own. Percent-encoding makes CR %0D, LF %0A and DEL %7F, while the colon and
    // the space stay. A name without a known extension is sent as application/octet-stream.
    const auto file = write_file(dir.path() / "r\r\nX-Evil: 1\x7f", "data");
    ASSERT_TRUE(service.text(file).has_value());
    const auto raw = service.fake.raw_requests();
    ASSERT_EQ(raw.size(), 1U);
    EXPECT_THAT(raw[0].body,
                HasSubstr("filename=\"r%0D%0AX-Evil: 1%7F\"\r\nContent-Type: application/octet-stream\r\n"));
}

TEST(DocumentText, AnswersThatAreNoDocumentAreRequestErrors) {
    test_support::TempDir dir;
    const auto file = write_file(dir.path() / "a.docx", "PK");
    struct Case {
        int status;
        std::string body;
    };
    // In order: no JSON, no "text" key, a null text, the key given twice, bytes after the object,
    // an array instead of an object, and an HTML error page. A duplicate key is an error rather
    // than a choice between "a" and "b".
    const std::vector<Case> cases = {{200, "OK"},
                                     {200, "{}"},
                                     {200, R"({"text":null})"},
                                     {200, R"({"text":"a","text":"b"})"},
                                     {200, R"({"text":"a"} trailing)"},
                                     {200, R"(["text"])"},
                                     {404, "<html><body>Not Found</body></html>"}};
    for (const Case& c : cases) {
        // A new fake for each case keeps one case's scripted reply from reaching the next.
        DocumentService service;
        service.answer(c.status, c.body, "text/html");
        auto text = service.text(file);
        ASSERT_FALSE(text.has_value()) << c.body;
        EXPECT_EQ(text.error().kind, Error::Kind::HttpClient) << c.body;
        EXPECT_THAT(text.error().to_string(), StartsWith("Request quenda error ")) << c.body;
    }
}

TEST(DocumentText, ConnectionFailuresAndTimeOutsAreRequestErrors) {
    test_support::TempDir dir;
    const auto file = write_file(dir.path() / "a.pdf", "x");
    DocumentService closing;
    closing.fake.close_without_answer(1);
    auto closed = closing.text(file);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, Error::Kind::HttpClient);

    test_support::SilentPeer silent;
    DocumentSource source;
    source.mode = conf::ServerMode::Server;
    source.quenda_url = silent.url() + "/parse";
    // The silent peer gives no answer, so this limit has to end the call. The bound of 10 seconds
    // below is far above 300 ms, to leave room for a slow machine and still catch a call that
    // hangs.
    source.total_timeout = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    auto stuck = common::block_on(document_text(file, source));
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().kind, Error::Kind::HttpClient);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // The mode is still Server, so a missing URL is reported as an error of its own and does not
    // fall back to local extraction.
    source.quenda_url.reset();
    auto unset = common::block_on(document_text(file, source));
    ASSERT_FALSE(unset.has_value());
    EXPECT_EQ(unset.error().to_string(), "profile-sync error. QUENDA_URL is not set");
}

TEST(DocumentText, OnlyRegularFilesAreDocumentsAndNothingIsSentForOthers) {
    test_support::TempDir dir;
    DocumentService service;
    const auto fifo = dir.path() / "x.pdf";
    // Opening a FIFO for reading blocks until a writer opens it, so the file type has to be
    // checked before the open. All three paths end in .pdf, which shows that the extension alone
    // does not make a document.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "folder.pdf");
    common::log::Capture capture("info");
    for (const auto& path : {fifo, dir.path() / "folder.pdf", dir.path() / "missing.pdf"}) {
        auto text = service.text(path);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error().to_string(), "Not a file: " + path.string());
        EXPECT_TRUE(capture.contains(common::log::Level::error, "profile_sync::quenda",
                                     "Invalid file path provided: " + path.string()));
    }
    // No reply was scripted, and after three calls the fake must still have seen no request.
    EXPECT_TRUE(service.fake.raw_requests().empty());
}

TEST(DocumentText, SuccessCountsCharactersAndLogsNoTextAtInfo) {
    test_support::TempDir dir;
    DocumentService service;
    // These are two characters but six bytes in UTF-8, so the logged count of 2 tells a character
    // count from a byte count.
    service.answer(200, R"({"text":"中文"})");
    common::log::Capture capture("info");
    auto text = service.text(write_file(dir.path() / "a.pdf", "x"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "中文");
    EXPECT_TRUE(capture.contains(common::log::Level::info, "profile_sync::quenda",
                                 "Successfully processed document, extracted 2 characters"));

    // The second half runs under the same capture, so the loop at the end checks the records of
    // the uploaded and of the locally extracted document together.
    DocumentSource local;
    auto docx =
        common::block_on(document_text(std::filesystem::path(CARRISK_FIXTURES) / "mixed.docx", local));
    ASSERT_TRUE(docx.has_value()) << docx.error().to_string();
    EXPECT_EQ(*docx, "Hello\nSecond paragraph\n\n\nLast line\n");
    for (const auto& record : capture.records()) {
        EXPECT_THAT(record.message, Not(HasSubstr("Second paragraph")));
        EXPECT_THAT(record.message, Not(HasSubstr("中文")));
    }
}

TEST(DocumentText, LocalModeRunsTheExtractionAndContainsItsFailures) {
    DocumentSource local;
    auto pdf = common::block_on(document_text(std::filesystem::path(CARRISK_FIXTURES) / "text15.pdf", local));
    ASSERT_TRUE(pdf.has_value()) << pdf.error().to_string();
    EXPECT_THAT(*pdf, StartsWith("### MARKER-PAGE-00 "));

    test_support::TempDir dir;
    const auto file = write_file(dir.path() / "a.pdf", "x");
    common::log::Capture capture("info");
    // An exception from the parser must not escape through block_on: it becomes an error value and
    // a log record, and the text "boom" does not appear in the returned message.
    local.parse = [](const std::filesystem::path&) -> tl::expected<std::string, std::string> {
        throw std::runtime_error("boom");
    };
    auto thrown = common::block_on(document_text(file, local));
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().to_string(), "profile-sync error. parse doc by quenda-lite panicked");
    EXPECT_TRUE(capture.contains(common::log::Level::error, "profile_sync::quenda",
                                 "parse doc by quenda-lite panicked"));

    local.parse = [](const std::filesystem::path&) -> tl::expected<std::string, std::string> {
        // A failure the parser returns, unlike one it throws, keeps its own text behind a fixed
        // prefix.
        return tl::unexpected(std::string("Unsupported file type"));
    };
    auto failed = common::block_on(document_text(file, local));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "lexmora rs get file content error. Unsupported file type");
}

}  // namespace
}  // namespace profile_sync
