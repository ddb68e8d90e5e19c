/*
 * Runs the multipart reader over hand-written bodies that use the boundary XyZ. Several tests
 * share one two-part sample, which is read whole, cut short or paired with other content types.
 * Between them they cover the returned fields, refusal without a usable boundary, and the failures
 * next_field reports.
 */
#include <gtest/gtest.h>

#include "common/http_multipart.hpp"
#include "test_support/matchers.hpp"

namespace http = common::http;

namespace {

http::Request form(std::string body, std::string type = "multipart/form-data; boundary=XyZ") {
    http::Request request = http::Request::from_target("POST", "/parse");
    request.headers.set("Content-Type", std::move(type));
    request.body = std::move(body);
    return request;
}

// The sample combines a preamble, a file name with a semicolon and escaped quotes, and data with a
// line that begins with dashes without being the delimiter.
const std::string kTwoParts =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"comment\"\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a;b \\\"c\\\".pdf\"\r\n"
    "Content-Type: application/pdf\r\n"
    "\r\n"
    "%PDF\r\n--not-the-boundary\r\n"
    "--XyZ--\r\n";

}  // namespace

TEST(Multipart, ReadsPartsWithNamesFileNamesAndBytes) {
    const http::Request request = form(kTwoParts);
    auto reader = http::MultipartReader::from_request(request);
    ASSERT_THAT(reader, test_support::IsOk());
    auto first = reader->next_field();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->name, "comment");
    EXPECT_EQ((*first)->file_name, std::nullopt);
    EXPECT_EQ((*first)->data, "hello");
    auto second = reader->next_field();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->name, "file");
    EXPECT_EQ((*second)->file_name, "a;b \"c\".pdf");
    EXPECT_EQ((*second)->content_type, "application/pdf");
    EXPECT_EQ((*second)->data, "%PDF\r\n--not-the-boundary");
    auto end = reader->next_field();
    // The end is a successful result holding no field, so the two levels are checked apart.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(Multipart, RequestsWithoutAUsableBoundaryAreRefused) {
    // The multipart/mixed case has a usable boundary and is refused for its type alone.
    for (const std::string type : {"application/json", "multipart/form-data",
                                   "multipart/form-data; boundary=", "multipart/mixed; boundary=XyZ"}) {
        auto reader = http::MultipartReader::from_request(form(kTwoParts, type));
        ASSERT_FALSE(reader) << type;
        EXPECT_EQ(reader.error(), http::kInvalidBoundary);
    }
    http::Request missing = form(kTwoParts);
    missing.headers.remove("content-type");
    EXPECT_FALSE(http::MultipartReader::from_request(missing));
    // Type and parameter names match without regard to case, and the boundary may be quoted.
    EXPECT_TRUE(
        http::MultipartReader::from_request(form(kTwoParts, "Multipart/Form-Data; BOUNDARY=\"XyZ\"")));
}

TEST(Multipart, PartWithoutDispositionHasNoName) {
    const http::Request request = form("--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--");
    auto reader = http::MultipartReader::from_request(request);
    auto field = reader->next_field();
    ASSERT_TRUE(field && *field);
    EXPECT_EQ((*field)->name, std::nullopt);
}

TEST(Multipart, CutOffMalformedAndOverLimitBodiesFail) {
    // The closing delimiter and the line breaks around it make 11 characters, so cutting 12 also
    // takes the last letter of the data. The second part thus never ends.
    std::vector<http::Request> bad = {form(kTwoParts.substr(0, kTwoParts.size() - 12)),
                                      form("no delimiter at all"),
                                      form("--XyZ\r\nbroken header line\r\n\r\nx\r\n--XyZ--")};
    http::Request over = form(kTwoParts);
    // The limit falls 20 characters before the end, inside the second part's data.
    over.body_limit = kTwoParts.size() - 20;
    bad.push_back(over);
    for (const http::Request& request : bad) {
        auto reader = http::MultipartReader::from_request(request);
        ASSERT_THAT(reader, test_support::IsOk());
        tl::expected<std::optional<http::MultipartField>, std::string> field;
        // Good parts are read past until an error or the end appears. Reaching the end would leave
        // field successful and fail the assertion below.
        do {
            field = reader->next_field();
        } while (field && *field);
        ASSERT_FALSE(field) << request.body;
        EXPECT_EQ(field.error(), http::kMultipartError);
    }
    // Parts before the limit are still read.
    auto reader = http::MultipartReader::from_request(over);
    auto first = reader->next_field();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->data, "hello");
}
