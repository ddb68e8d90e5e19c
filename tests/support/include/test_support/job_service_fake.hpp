// The remote document-analysis job service on 127.0.0.1 for tests: upload, status and result routes, a
// scripted status sequence that every job walks on its own, and records of what arrived when.
//
//   test_support::JobServiceFake service;
//   service.script_status({JobStep::running("processing"), JobStep::running("completed")});
//   service.result([](const std::string& file_name) { return Reply(200, tree_json_for(file_name)); });
//   ... QUENDA_URL = service.url()
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/loopback_server.hpp"

namespace test_support {

struct JobStep {
    int status = 200;
    // A full status reply with this `status` value; when absent, `body` is sent as it stands.
    std::optional<std::string> job_status;
    std::string body;
    std::chrono::milliseconds delay{0};

    static JobStep running(std::string value, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        JobStep step;
        step.job_status = std::move(value);
        step.delay = wait;
        return step;
    }
    static JobStep raw(int http_status, std::string text) {
        JobStep step;
        step.status = http_status;
        step.body = std::move(text);
        return step;
    }
};

struct JobArrival {
    std::string method;
    std::string path;
    std::string job_id;  // of the job the request is about, empty for an upload the fake refused
    std::chrono::steady_clock::time_point at;
};

class JobServiceFake {
  public:
    JobServiceFake();
    ~JobServiceFake();
    JobServiceFake(const JobServiceFake&) = delete;
    JobServiceFake& operator=(const JobServiceFake&) = delete;

    std::string url() const;
    // The sequence every job walks, one step per status query; the last step repeats. Default: "completed".
    void script_status(std::vector<JobStep> steps);
    // Replaces the upload reply (by default a full reply naming job "job-<n>", n from 1).
    void upload_reply(Reply reply);
    // The result of a job, by the file name of its upload. Default: 200 {"tree":[]}.
    void result(std::function<Reply(const std::string& file_name)> reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<JobArrival> arrivals() const;
    // The most jobs at once between their upload and their result fetch or final status reply.
    int max_in_flight() const;
    // The full status reply the fake sends for JOB_ID with the given status value.
    static std::string status_body(const std::string& job_id, const std::string& status);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
