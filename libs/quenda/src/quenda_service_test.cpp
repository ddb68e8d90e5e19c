/*
 * Checks the remote client at three levels: the parsing of the service's replies, the loading of
 * settings from the environment, and whole runs against a fake job service on a local address. The
 * parsing tests pin the exact error texts, because process_document_remote passes them on to its
 * caller. The runs script the fake's answers first, then drive the coroutine to its end with
 * block_on, then look at the result and at the requests the fake received.
 */
#include "quenda/quenda_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "test_support/job_service_fake.hpp"
#include "test_support/matchers.hpp"
#include "test_support/temp_dir.hpp"

namespace quenda {
namespace {

using test_support::IsErrorWithText;
using test_support::IsOk;
using test_support::JobStep;
using test_support::Reply;
using ::testing::HasSubstr;

// A full upload reply with two fields UploadResp does not have, one of them nested, and a negative
// id. It stands for the replies that must load although they hold more than is needed.
const std::string kUpload =
    R"({"created_at":"t","id":-5,"input_file_path":"i","job_id":"j","pipeline_version":"v","result_file_path":"r",)"
    R"("status":"s","task_id":"k","updated_at":"u","extra":{"a":[1,{"b":null}]},"n":1.5})";

TEST(ServiceReplies, ReadUploadAndStatusReplies) {
    auto upload = common::json::from_str<UploadResp>(kUpload);
    ASSERT_THAT(upload, IsOk());
    EXPECT_EQ(upload->id, -5);
    EXPECT_EQ(upload->job_id, "j");
    // The nine values may also come as an array, in the order of the fields; one value fewer is
    // the first error case below.
    auto array = common::json::from_str<UploadResp>(R"(["t",1,"i","j","v","r","s","k","u"])");
    EXPECT_THAT(array, IsOk());

    struct Case {
        std::string text;
        std::string error;
    };
    // Each text breaks one rule of the parser. An id of 1.0 is refused although it is whole, and
    // 9223372036854775808 is one more than the largest signed 64-bit number. A byte order mark
    // before the object is not skipped, and a field given twice is an error rather than the last
    // one winning.
    const Case cases[] = {
        {R"(["t",1,"i","j","v","r","s","k"])",
         "invalid length 8, expected struct UploadResp with 9 elements"},
        {R"({"code":3,"message":"m"})", "missing field `created_at`"},
        {R"({"created_at":"t","id":"1"})", "invalid type: string \"1\", expected i64"},
        {R"({"created_at":"t","id":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"created_at":"t","id":9223372036854775808})", "invalid value: integer `9223372036854775808`"},
        {R"({"job_id":"a","job_id":"b"})", "duplicate field `job_id`"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {kUpload + " x", "trailing characters"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(common::json::from_str<UploadResp>(c.text), IsErrorWithText(HasSubstr(c.error)))
            << c.text;
    }
    // White space after the value is allowed, unlike the " x" among the cases above.
    EXPECT_THAT(common::json::from_str<UploadResp>(kUpload + " \n"), IsOk());

    // The object is left open here: each use adds its own task_status, or none, and the closing
    // brace.
    const std::string status_head =
        R"({"created_at":"t","id":1,"input_file_path":"i","job_id":"j","pipeline_version":"v",)"
        R"("result_file_path":"r","status":"s","task_id":"k","updated_at":"u")";
    for (const std::string& task : {std::string(""), std::string(R"(,"task_status":null)"),
                                    std::string(R"(,"task_status":{"info":null,"status":"x"})"),
                                    std::string(R"(,"task_status":["a","b"])")}) {
        EXPECT_THAT(common::json::from_str<DocumentStatusResp>(status_head + task + "}"), IsOk()) << task;
    }
    // The second brace in this tail closes the whole object. task_status may be absent or null,
    // but once it is an object its status is required, while info may be null.
    EXPECT_THAT(common::json::from_str<DocumentStatusResp>(status_head + R"(,"task_status":{"info":"a"}})"),
                IsErrorWithText(HasSubstr("missing field `status`")));
    EXPECT_THAT(common::json::from_str<ErrorResponse>(R"({"code":"1","message":"m"})"),
                ::testing::Not(IsOk()));
    // Only the message is needed: code and traceback may both be missing. A code that is present
    // must be a number, as the check before this one shows.
    auto error = common::json::from_str<ErrorResponse>(R"({"message":"m"})");
    ASSERT_THAT(error, IsOk());
    EXPECT_FALSE(error->traceback.has_value());
}

TEST(ServiceSettings, LoadInOrderWithTheParsersTexts) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string error;  // empty: loads
    };
    // Every case names only what differs from the good settings put in place by the loop.
    // 18446744073709551616 is 2^64, one more than the largest value an unsigned 64-bit setting can
    // take. The last case loads: a leading plus is accepted and an empty account counts as set.
    const Case cases[] = {
        {{{"QUENDA_URL", nullptr}}, "Environment variable QUENDA_URL not found"},
        {{{"QUENDA_PWD", nullptr}}, "Environment variable QUENDA_PWD not found"},
        {{{"QUENDA_POLL_INTERVAL", "2x"}}, "invalid digit found in string"},
        {{{"QUENDA_POLL_INTERVAL", ""}}, "cannot parse integer from empty string"},
        {{{"QUENDA_MAX_RETRIES", "18446744073709551616"}}, "number too large to fit in target type"},
        {{{"QUENDA_MAX_RETRIES", "+7"}, {"QUENDA_ACCOUNT", ""}}, ""},
    };
    // All five variables are set again for each case, so nothing is left over from the case
    // before. The test calls load_service_config and not service_config, which would keep its
    // first answer for all the cases.
    for (const auto& c : cases) {
        ::setenv("QUENDA_URL", "http://127.0.0.1:1", 1);
        ::setenv("QUENDA_ACCOUNT", "a", 1);
        ::setenv("QUENDA_PWD", "p", 1);
        ::setenv("QUENDA_POLL_INTERVAL", "2000", 1);
        ::setenv("QUENDA_MAX_RETRIES", "500", 1);
        for (const auto& [name, value] : c.env) {
            value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1);
        }
        auto loaded = load_service_config();
        if (c.error.empty()) {
            ASSERT_THAT(loaded, IsOk());
            EXPECT_EQ(loaded->quenda_max_retries, 7u);
            EXPECT_EQ(loaded->quenda_poll_interval, 2000u);
        } else {
            EXPECT_THAT(loaded, IsErrorWithText(c.error));
        }
    }
}

// Runs the client against a fake service. gtest builds a new fixture for each test, so the
// requests counted in one test never include those of another.
class RemoteClient : public ::testing::Test {
  protected:
    tl::expected<common::json::Json, RemoteError> run(const std::string& path, std::uint64_t retries = 5) {
        // The coroutine keeps only a reference to this config; block_on returns after the
        // coroutine has ended, so the local lives long enough.
        ServiceConfig config;
        config.quenda_url = service.url();
        config.quenda_poll_interval = 10;
        config.quenda_max_retries = retries;
        return common::block_on(process_document_remote(path, config));
    }
    std::size_t status_queries() const {
        std::size_t n = 0;
        for (const auto& a : service.arrivals()) {
            // The result is fetched from /api/v2/files/, so the prefix keeps that request out of
            // the count.
            n += a.method == "GET" && a.path.starts_with("/api/v2/documents/") ? 1 : 0;
        }
        return n;
    }

    test_support::TempDir dir{"quenda-remote-"};
    test_support::JobServiceFake service;
};

TEST_F(RemoteClient, UploadsPollsAndFetchesTheResult) {
    service.script_status({JobStep::running("processing"), JobStep::running("completed")});
    // The result comes with a 404 and must still be accepted, because the client goes by the body
    // alone. The name put into the body shows that the uploaded file name reached the service.
    service.result(
        [](const std::string& name) { return Reply(404, R"({"tree":[],"name":")" + name + "\"}"); });
    const auto file = dir.write("a.pdf", "%PDF-1.4 bytes");
    auto result = run(file.string());
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ((*result)["name"], "a.pdf");
    EXPECT_EQ(status_queries(), 2u);
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    const auto& upload = requests.front();
    EXPECT_EQ(upload.header("User-Agent"), "curl/7.68.0");
    EXPECT_FALSE(upload.header("Authorization").has_value());
    EXPECT_FALSE(upload.header("Expect").has_value());
    // This one is an ASSERT because the checks after it use the pointer.
    ASSERT_NE(upload.part("file"), nullptr);
    EXPECT_EQ(upload.part("file")->file_name, "a.pdf");
    EXPECT_EQ(upload.part("file")->content_type, "application/pdf");
    EXPECT_EQ(upload.part("file")->content, "%PDF-1.4 bytes");
}

TEST_F(RemoteClient, ReplyCasesEndTheDocumentWithTheirTexts) {
    struct Case {
        std::vector<JobStep> steps;
        std::string error;
    };
    // One case for each way a status reply can end the document. The expected "job-" is only the
    // start of the id, as the fake hands out the rest. The last case is a status that never
    // becomes final and so uses up its three queries.
    const Case cases[] = {
        {{JobStep::running("failed")}, "Document processing failed with status: failed"},
        {{JobStep::raw(404, R"({"message":"Job abc not found"})")}, "Document job not found: job-"},
        {{JobStep::raw(404, R"({"message":"job abc not found"})")},
         "Document processing API error: job abc not found"},
        {{JobStep::raw(503, "<html>busy</html>")}, "Document processing API error: <html>busy</html>"},
        {{JobStep::raw(500, R"({"message":"boom"})")}, "Document processing API error: boom"},
        {{JobStep::raw(200, R"({"message":"odd"})")}, "Document processing error: odd"},
        {{JobStep::raw(200, "{}")}, "missing field `created_at`"},
        {{JobStep::raw(204, "")}, "EOF while parsing"},
        {{JobStep::running("Completed")}, "Document processing timed out after maximum retries"},
    };
    const auto file = dir.write("b.docx", "x");
    for (const auto& c : cases) {
        service.script_status(c.steps);
        EXPECT_THAT(run(file.string(), 3), IsErrorWithText(HasSubstr(c.error))) << c.error;
    }
}

TEST_F(RemoteClient, UploadFailuresAndLimits) {
    const auto file = dir.write("c.pdf", "");
    // A limit of 0 still uploads the file, and an empty file at that, but asks for no status. The
    // count below is taken before the other runs.
    auto none = run(file.string(), 0);
    EXPECT_THAT(none, IsErrorWithText("Document processing timed out after maximum retries"));
    EXPECT_EQ(status_queries(), 0u);

    // The file is opened before any request is made, so this run fails with the I/O layer's text
    // alone.
    EXPECT_THAT(run((dir / "missing.pdf").string()), IsErrorWithText(HasSubstr("No such file")));
    service.upload_reply(Reply(500, R"({"message":"down"})"));
    EXPECT_THAT(run(file.string()), IsErrorWithText(HasSubstr("missing field `created_at`")));
}

}  // namespace
}  // namespace quenda
