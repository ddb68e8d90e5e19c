/*
 * Answers the three calls of a collection-based report upload from a loopback server: create a
 * collection, post a file to it, then put an update on it. The constructor registers a 200 answer
 * for each; a later answer_ call adds a newer route for the same pattern, and the newer one wins.
 * The requests recorded by the server are sorted back into the three kinds by method and path.
 */
#include "test_support/issue_report_fake.hpp"

namespace test_support {

namespace {

constexpr const char* kOk = R"({"success":true,"data":null,"message":"ok"})";

}  // namespace

IssueReportFake::IssueReportFake(std::string base_path) : base_path_(std::move(base_path)) {
    answer_create(Reply(200, R"({"success":true,"data":"collection-1","message":"ok"})"));
    answer_upload(Reply(200, kOk));
    answer_email(Reply(200, kOk));
}

std::string IssueReportFake::url_prefix() const {
    return server_.url() + base_path_;
}

void IssueReportFake::answer_create(Reply reply) {
    server_.on("POST", base_path_ + "/collections/new", std::move(reply));
}

void IssueReportFake::answer_upload(Reply reply) {
    server_.on("POST", base_path_ + "/collections/([^/]+)/file", std::move(reply));
}

void IssueReportFake::answer_email(Reply reply) {
    server_.on("PUT", base_path_ + "/collections/([^/]+)", std::move(reply));
}

std::vector<RecordedRequest> IssueReportFake::of(const std::string& method, bool upload) const {
    std::vector<RecordedRequest> found;
    const std::string create_path = base_path_ + "/collections/new";
    for (auto& request : server_.requests()) {
        if (request.method != method) {
            continue;
        }
        const bool is_create = request.path == create_path;
        const bool is_upload = request.path.ends_with("/file");
        // The upload flag only splits the POST requests; for PUT each recorded request is taken,
        // whatever its path.
        if (method == "PUT" || (upload ? is_upload && !is_create : is_create)) {
            found.push_back(std::move(request));
        }
    }
    return found;
}

std::vector<RecordedRequest> IssueReportFake::creations() const {
    return of("POST", false);
}

std::vector<RecordedRequest> IssueReportFake::uploads() const {
    return of("POST", true);
}

std::vector<RecordedRequest> IssueReportFake::email_updates() const {
    return of("PUT", false);
}

}  // namespace test_support
