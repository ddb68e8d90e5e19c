/*
 * Exercises the trace client against a local fake HTTP service, so request bytes, error texts and
 * log lines can be compared exactly. The fixture supplies a temporary directory, the fake and a
 * client pointed at it. Tests typically set a reply, run one coroutine to completion with
 * block_on, then inspect the result and what the fake recorded. The last two tests need no service
 * and check the platform and issue kind conversions.
 */
#include "util/telemetry/keltrace.hpp"

#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "test_support/issue_report_fake.hpp"
#include "test_support/temp_dir.hpp"
#include "util/device.hpp"

namespace {

using common::log::Level;
using test_support::IssueReportFake;
using test_support::Reply;
using LogCapture = common::log::Capture;
using util::telemetry::IssueKind;
using util::telemetry::TraceClient;
namespace tel = util::telemetry;

// Must equal the target string used by the client's log calls, or the log assertions find nothing.
constexpr std::string_view kTarget = "util::telemetry::keltrace";

class TraceService : public ::testing::Test {
  protected:
    // The serial ends up as request_id in the create body, so it is fixed before each test to keep
    // that body predictable.
    void SetUp() override { util::init_device_sn("serial-1"); }

    // The token is sent as it stands in the authorization header, with no scheme word in front;
    // the tests below expect exactly "trace-token".
    TraceClient client() { return TraceClient({.url_prefix = fake_.url_prefix(), .token = "trace-token"}); }

    std::filesystem::path write_file(const std::string& name, const std::string& content) {
        return tmp_.write(name, content);
    }

    // GoogleTest builds a new fixture for each test, so files and recorded requests do not carry
    // over.
    test_support::TempDir tmp_{"keltrace-test-"};
    IssueReportFake fake_;
};

TEST_F(TraceService, CreatesACollectionForTheIssueKind) {
    auto trace = client();
    struct Case {
        IssueKind kind;
        const char* wire;
    };
    for (auto c : {Case{IssueKind::Both, "RenameAndClassify"}, Case{IssueKind::Rename, "Rename"},
                   Case{IssueKind::Classify, "Classify"}}) {
        auto id = common::block_on(trace.create_collection(c.kind, "2.0.1"));
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(*id, "collection-1");
        auto sent = fake_.creations().back();
        EXPECT_EQ(sent.header("authorization"), "trace-token");
        EXPECT_EQ(sent.header("content-type"), "application/json");
        // The comparison is on raw text, so it fixes key order and the lack of spaces as well as
        // the values. The platform is Unknown because this build is expected to target neither
        // macOS nor Windows.
        EXPECT_EQ(sent.body, std::string(R"({"title":"Tessary Collection For )") + c.wire +
                                 R"(","product_type":"Tessary","issue_kind":")" + c.wire +
                                 R"(","app_version":"2.0.1","platform":"Unknown","request_id":"serial-1"})");
    }
}

TEST_F(TraceService, CollectionIdComesOnlyFromATextInData) {
    auto trace = client();
    struct Case {
        Reply reply;
        std::optional<std::string> id;
        std::string error;
    };
    // The first case shows that neither status 400 nor success false matters once data is a
    // string. The next three parse but have no string in data: a number, an object, nothing. The
    // others fail in parsing: success missing, message missing, success given twice, and a body
    // that is not JSON.
    const std::vector<Case> cases = {
        {Reply(400, R"({"success":false,"data":"c-9","message":"odd"})"), "c-9", ""},
        {Reply(200, R"({"success":true,"data":12,"message":"ok"})"), std::nullopt,
         "can not get collection id"},
        {Reply(200, R"({"success":true,"data":{"id":"c"},"message":"ok"})"), std::nullopt,
         "can not get collection id"},
        {Reply(200, R"({"success":true,"message":"ok"})"), std::nullopt, "can not get collection id"},
        {Reply(200, R"({"data":"c","message":"ok"})"), std::nullopt, "deserialize failed"},
        {Reply(200, R"({"success":true,"data":"c"})"), std::nullopt, "deserialize failed"},
        {Reply(200, R"({"success":true,"success":true,"data":"c","message":"ok"})"), std::nullopt,
         "deserialize failed"},
        {Reply(502, "<html>bad gateway</html>", "text/html"), std::nullopt, "deserialize failed"},
    };
    for (const auto& c : cases) {
        fake_.answer_create(c.reply);
        auto id = common::block_on(trace.create_collection(IssueKind::Rename, "1"));
        if (c.id) {
            ASSERT_TRUE(id) << c.reply.body;
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id) << c.reply.body;
            EXPECT_EQ(id.error().message, c.error) << c.reply.body;
        }
    }
}

TEST_F(TraceService, UploadsTheFileAsAStreamedPartNamedFile) {
    auto path = write_file("embedding cache.json", R"({"a":[1,2,3]})");
    // An id that would leave its path segment arrives whole.
    fake_.server().on("POST", "/api/v1/collections/(.+)/file",
                      Reply(200, R"({"success":true,"message":"ok"})"));
    auto trace = client();
    LogCapture logs;

    // path_segment sends this id as "c%207%2F..%2Fx". The capture below is the decoded form, so
    // equality shows that nothing was lost or resolved as a parent directory.
    auto uploaded = common::block_on(trace.upload_file(path, "c 7/../x"));

    ASSERT_TRUE(uploaded) << uploaded.error();
    auto sent = fake_.uploads().at(0);
    EXPECT_EQ(sent.captures, std::vector<std::string>{"c 7/../x"});
    EXPECT_EQ(sent.header("authorization"), "trace-token");
    EXPECT_TRUE(sent.header("content-type")->starts_with("multipart/form-data; boundary="));
    ASSERT_EQ(sent.parts.size(), 1u);
    EXPECT_EQ(sent.parts[0].name, "file");
    EXPECT_EQ(sent.parts[0].file_name, "embedding cache.json");
    EXPECT_EQ(sent.parts[0].content_type, "application/json");
    EXPECT_EQ(sent.parts[0].content, R"({"a":[1,2,3]})");
    EXPECT_TRUE(logs.contains(Level::info, kTarget, "try to upload " + path.string()));
    EXPECT_TRUE(
        logs.contains(Level::info, kTarget,
                      R"(response: ApiResponse { success: true, data: None, message: "ok", error: None })"));
}

TEST_F(TraceService, UploadFailuresCarryTheAnswer) {
    auto path = write_file("trace.log", "line\n");
    auto trace = client();
    struct Case {
        Reply reply;
        std::string error;
    };
    // Four ways to fail: a parsed answer with success false, a non-success status, and two bodies
    // that do not fit the record. 70000 is above the u16 maximum of 65535, and column 52 is its
    // last digit; in the final case column 16 is the closing quote of "yes". For those two the
    // parser's text stands alone as the message.
    const std::vector<Case> cases = {
        {Reply(
             200,
             R"({"success":false,"data":[1,"a"],"message":"too big","error":{"code":413,"error_msg":"limit"}})"),
         R"(upload failed, response: ApiResponse { success: false, data: Some(Array [Number(1), String("a")]), )"
         R"(message: "too big", error: Some(ErrorDetails { code: 413, error_msg: "limit" }) })"},
        {Reply(413, "payload too large", "text/plain"), "upload file failed payload too large"},
        {Reply(200, R"({"success":true,"message":"ok","error":{"code":70000,"error_msg":"x"}})"),
         "error.code: invalid value: integer `70000`, expected u16 at line 1 column 52"},
        {Reply(200, R"({"success":"yes","message":"ok"})"),
         R"(success: invalid type: string "yes", expected a boolean at line 1 column 16)"},
    };
    for (const auto& c : cases) {
        fake_.answer_upload(c.reply);
        // A fresh capture for each reply keeps one case's log lines from satisfying another.
        LogCapture logs;
        auto uploaded = common::block_on(trace.upload_file(path, "c1"));
        ASSERT_FALSE(uploaded) << c.reply.body;
        EXPECT_EQ(uploaded.error().message, c.error);
        if (c.reply.status == 413) {
            EXPECT_TRUE(
                logs.contains(Level::error, kTarget, R"(upload file failed Some("payload too large"))"));
        }
    }
}

TEST_F(TraceService, UploadOfAMissingFileSendsNothing) {
    auto trace = client();
    auto uploaded = common::block_on(trace.upload_file("/nonexistent/trace.log", "c1"));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(tel::to_string(uploaded.error()),
              "build multipart request error: /nonexistent/trace.log: No such file or directory");
    // The form is built before the request, so the failure to open the file leaves the service
    // untouched.
    EXPECT_EQ(fake_.server().request_count(), 0u);
}

TEST_F(TraceService, EmailUpdateSucceedsOnlyWhenTheServiceAccepts) {
    auto trace = client();
    struct Case {
        Reply reply;
        std::optional<std::string> error;
    };
    // The second field is the expected message, with nullopt meaning success. For the 404 the raw
    // body is quoted in the message, because the status is checked before parsing; for status 200
    // with success false the parsed answer is rendered instead.
    const std::vector<Case> cases = {
        {Reply(200, R"({"success":true,"message":"ok"})"), std::nullopt},
        {Reply(200, R"({"success":false,"message":"unknown collection"})"),
         R"(update email failed, response: ApiResponse { success: false, data: None, message: "unknown collection", error: None })"},
        {Reply(404, R"({"success":false,"message":"no"})"),
         R"(update email failed {"success":false,"message":"no"})"},
        {Reply(200, "plain", "text/plain"), "deserialize failed"},
    };
    for (const auto& c : cases) {
        fake_.answer_email(c.reply);
        LogCapture logs;
        auto updated = common::block_on(trace.update_email("c-3", "user@example.com"));
        if (!c.error) {
            ASSERT_TRUE(updated) << updated.error();
            EXPECT_TRUE(logs.contains(
                Level::info, kTarget,
                R"(update c-3 email to user@example.com, response: ApiResponse { success: true, data: None, message: "ok", error: None })"));
        } else {
            ASSERT_FALSE(updated) << c.reply.body;
            EXPECT_EQ(updated.error().message, *c.error);
        }
    }
    auto sent = fake_.email_updates();
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent[0].path, "/api/v1/collections/c-3");
    EXPECT_EQ(sent[0].body, R"({"email":"user@example.com"})");
}

TEST_F(TraceService, AnUnreachableServiceFailsEveryOperationWithTheTransportReason) {
    auto path = write_file("a.log", "x");
    // The port is read while the server still runs; once it has stopped, connecting there is
    // expected to fail.
    int closed = fake_.server().port();
    fake_.server().stop();
    TraceClient trace({.url_prefix = "http://127.0.0.1:" + std::to_string(closed), .token = "t"});
    // error() may be called only on an expected without a value, so this relies on all three calls
    // failing.
    const tel::TraceError errors[] = {
        common::block_on(trace.create_collection(IssueKind::Rename, "1")).error(),
        common::block_on(trace.upload_file(path, "c")).error(),
        common::block_on(trace.update_email("c", "e@x")).error(),
    };
    for (const auto& error : errors) {
        EXPECT_EQ(error.message, "create collection error");
        EXPECT_FALSE(error.cause.empty());
        EXPECT_EQ(tel::to_string(error), "create collection error: " + error.cause);
    }
}

TEST_F(TraceService, WithoutAUsableTokenEveryOperationSaysWhichVariableAndSendsNothing) {
    auto path = write_file("a.log", "x");
    // An absent token and one with a line break, which an HTTP header value cannot hold, give
    // different reasons. Both are found by State::client before a request is built.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "KELTRACE_TOKEN is not set"},
        {"line\nbreak", "KELTRACE_TOKEN is not a valid header value"},
    };
    for (const auto& [token, reason] : cases) {
        TraceClient trace({.url_prefix = fake_.url_prefix(), .token = token});
        EXPECT_EQ(tel::to_string(common::block_on(trace.create_collection(IssueKind::Rename, "1")).error()),
                  reason);
        EXPECT_EQ(tel::to_string(common::block_on(trace.upload_file(path, "c")).error()), reason);
        EXPECT_EQ(tel::to_string(common::block_on(trace.update_email("c", "e@x")).error()), reason);
    }
    EXPECT_EQ(fake_.server().request_count(), 0u);
}

TEST(TracePlatform, FollowsTheTargetTriple) {
    struct Case {
        const char* triple;
        tel::Platform platform;
    };
    // The Windows triple also contains "x86", which must not matter outside darwin.
    const Case cases[] = {
        {"x86_64-pc-windows-msvc", tel::Platform::Windows},   {"x86_64-apple-darwin", tel::Platform::MacX86},
        {"aarch64-apple-darwin", tel::Platform::MacArm},      {"wasm32-unknown-unknown", tel::Platform::Web},
        {"x86_64-unknown-linux-gnu", tel::Platform::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tel::platform_from_triple(c.triple), c.platform) << c.triple;
    }
    // Holds only where the tests are built for neither macOS nor Windows.
    EXPECT_EQ(tel::build_platform(), tel::Platform::Unknown);
}

TEST(TraceIssueKind, ReadsTheInterfaceNames) {
    EXPECT_EQ(tel::parse_issue_kind("Both"), IssueKind::Both);
    EXPECT_EQ(tel::parse_issue_kind("Rename"), IssueKind::Rename);
    EXPECT_EQ(tel::parse_issue_kind("Classify"), IssueKind::Classify);
    // The wire name is not accepted as input, so a kind sent as RenameAndClassify must be asked
    // for as Both.
    EXPECT_EQ(tel::parse_issue_kind("RenameAndClassify"), std::nullopt);
}

}  // namespace
