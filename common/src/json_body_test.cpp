/*
 * Checks how a request body becomes a typed struct and which status and message a client gets when
 * it does not. Requests are built by post() and reduced by outcome() to a status and text, so most
 * cases fit in tables. Messages are compared in full, including the field path and column, which
 * makes their wording part of what is tested.
 */
#include <gtest/gtest.h>

#include <common/json_body.hpp>

namespace {

struct ClassifyFileRequest {
    std::vector<std::string> files;
    std::string target;
};
// The order of the fields matters as well as their names, since the array form of a record is read
// by position.
void json_read(common::json::Reader& r, ClassifyFileRequest& out) {
    using common::json::field;
    r.read_struct("ClassifyFileRequest", out, field("files", &ClassifyFileRequest::files),
                  field("target", &ClassifyFileRequest::target));
}

// Leaving out the content type sends no header at all, and leaving out the limit accepts a body of
// any size.
common::http::Request post(std::optional<std::string> content_type, std::string body,
                           std::optional<std::uint64_t> limit = std::nullopt) {
    common::http::Request request;
    request.method = "POST";
    if (content_type)
        request.headers.set("Content-Type", *content_type);
    request.body = std::move(body);
    request.body_limit = limit;
    return request;
}

// Status and message of a rejection, or "ok".
std::pair<int, std::string> outcome(const common::http::Request& request) {
    auto extracted = common::json::read_json_body<ClassifyFileRequest>(request);
    if (extracted)
        return {200, "ok"};
    return {extracted.error().status, extracted.error().message};
}

const char* const kValid = R"({"files":["a.pdf"],"target":"/docs"})";

// Uses one valid body throughout, so only the media type can decide the result.
TEST(JsonBody, ChecksTheMediaTypeBeforeTheBody) {
    const struct {
        std::optional<std::string> content_type;
        int status;
    } cases[] = {
        {"application/json", 200},   {"application/json; charset=utf-8", 200},
        {"APPLICATION/JSON", 200},   {"application/problem+json", 200},
        {std::nullopt, 415},         {"text/json", 415},
        {"application/x-json", 415}, {"application/json\x01", 415},
    };
    for (const auto& c : cases) {
        const auto [status, message] = outcome(post(c.content_type, kValid));
        EXPECT_EQ(status, c.status) << c.content_type.value_or("(none)");
        if (status == 415) {
            EXPECT_EQ(message, "Expected request with `Content-Type: application/json`");
        }
    }
    // Even a body over the limit is not looked at when the media type is wrong.
    EXPECT_EQ(outcome(post("text/plain", std::string(100, ' '), 10)).first, 415);
    // Set by the callback, to show whether the body was ever asked for.
    bool read = false;
    auto rejected = common::json::read_json_body<ClassifyFileRequest>(std::nullopt, [&read]() {
        read = true;
        return tl::expected<std::string_view, common::json::BodyError>(kValid);
    });
    EXPECT_FALSE(rejected);
    EXPECT_FALSE(read);
}

TEST(JsonBody, RejectsBodiesItCannotDecode) {
    // Columns count the characters read up to the error. In the duplicate case the second "target"
    // key ends at column 33; in the mixed list the number 5 is character 15. An empty body reports
    // column 0.
    const struct {
        std::string body;
        int status;
        const char* message;
    } cases[] = {
        {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        {R"({"files":["a")", 400,
         "Failed to parse the request body as JSON: files[1]: EOF while parsing a list at line 1 column 13"},
        {"null", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct "
         "ClassifyFileRequest at line 1 column 4"},
        {"5", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected "
         "struct "
         "ClassifyFileRequest at line 1 column 1"},
        {R"({"files":[],"target":"a","target":"b"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `target` at line 1 "
         "column 33"},
        {R"({"files":["a",5],"target":"t"})", 422,
         "Failed to deserialize the JSON body into the target type: files[1]: invalid type: integer `5`, "
         "expected a "
         "string at line 1 column 15"},
        {R"({"target":"t"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `files` at line 1 column "
         "14"},
        {R"(["/docs"])", 422,
         "Failed to deserialize the JSON body into the target type: [0]: invalid type: string \"/docs\", "
         "expected a "
         "sequence at line 1 column 8"},
    };
    for (const auto& c : cases) {
        const auto [status, message] = outcome(post("application/json", c.body));
        // Prints the body on failure, as the table rows have no names.
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(message, c.message) << c.body;
    }
}

TEST(JsonBody, ReadsTheFirstValueInEitherRecordForm) {
    // The first body shows that text after the first value is ignored. The second gives the fields
    // as an array in declared order. The third has unknown keys to skip, and "Target" is one of
    // them because names are case-sensitive.
    const char* bodies[] = {
        R"({"files":["a.pdf"],"target":"/docs"} and then some text)",
        R"([["a.pdf"],"/docs"])",
        R"({"Target":"x","files":["a.pdf"],"extra":{"k":[1,2]},"target":"/docs"})",
    };
    for (const char* body : bodies) {
        auto extracted = common::json::read_json_body<ClassifyFileRequest>(post("application/json", body));
        // Stops here on a failure, since the lines below read the extracted value.
        ASSERT_TRUE(extracted) << body << ": " << extracted.error().message;
        EXPECT_EQ(extracted->files, std::vector<std::string>{"a.pdf"});
        EXPECT_EQ(extracted->target, "/docs");
    }
}

}  // namespace
