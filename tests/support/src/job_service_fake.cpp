/*
 * Plays a service that takes a document, reports on its job when polled and hands out a result,
 * all over one loopback server. An upload opens a job under a new id, status queries walk through
 * the scripted steps for that id, and a result fetch closes the job. The three handlers run on
 * server threads and share Impl with the setters and getters, so its mutex guards everything but
 * the server itself. The jobs open at once are counted as they come and go, which lets a test
 * check how many a client ran side by side.
 */
#include "test_support/job_service_fake.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace test_support {

namespace {

// Each answer ends its connection: a client that keeps connections open would otherwise hold the server's
// threads until their keep-alive time runs out when a test stops the server.
Reply closing(Reply reply) {
    return reply.with_header("Connection", "close");
}

}  // namespace

struct JobServiceFake::Impl {
    LoopbackServer server;
    mutable std::mutex mutex;
    // Holds at least one step at all times, since the status handler indexes size() - 1;
    // script_status ignores an empty list for that reason.
    std::vector<JobStep> steps{JobStep::running("completed")};
    std::optional<Reply> upload;
    std::function<Reply(const std::string&)> result = [](const std::string&) {
        return Reply(200, R"({"tree":[]})");
    };
    int next_job = 1;
    std::map<std::string, std::size_t> queries;     // job id -> status queries answered
    std::map<std::string, std::string> file_names;  // job id -> uploaded file name
    std::map<std::string, bool> open;               // job id -> between upload and its end
    std::vector<JobArrival> arrivals;
    int in_flight = 0;
    int max_in_flight = 0;

    void finish(const std::string& job_id) {
        auto it = open.find(job_id);
        // An id that was never uploaded or has ended already changes nothing, so repeated polls
        // and fetches cannot push in_flight below zero.
        if (it != open.end() && it->second) {
            it->second = false;
            --in_flight;
        }
    }
};

std::string JobServiceFake::status_body(const std::string& job_id, const std::string& status) {
    nlohmann::ordered_json body = {
        {"created_at", "2026-01-01T00:00:00"},
        {"id", 1},
        {"input_file_path", "uploads/" + job_id},
        {"job_id", job_id},
        {"pipeline_version", "v2"},
        {"result_file_path", "results/" + job_id + ".json"},
        {"status", status},
        {"task_id", "task-" + job_id},
        {"task_status", nullptr},
        {"updated_at", "2026-01-01T00:00:01"},
    };
    return body.dump();
}

JobServiceFake::JobServiceFake() : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.server.on("POST", "/api/v2/documents", [&s](const RecordedRequest& request) {
        std::unique_lock lock(s.mutex);
        // While upload is set it answers every upload: the arrival is logged with an empty job id
        // and no job is opened.
        if (s.upload) {
            s.arrivals.push_back({request.method, request.path, "", std::chrono::steady_clock::now()});
            return closing(*s.upload);
        }
        const std::string job_id = "job-" + std::to_string(s.next_job++);
        s.arrivals.push_back({request.method, request.path, job_id, std::chrono::steady_clock::now()});
        const RecordedPart* part = request.part("file");
        s.file_names[job_id] = part != nullptr ? part->file_name : "";
        s.open[job_id] = true;
        // The increment comes first, so the new job counts itself: with two jobs open, a third
        // makes the peak 3.
        s.max_in_flight = std::max(s.max_in_flight, ++s.in_flight);
        nlohmann::ordered_json body = {
            {"created_at", "2026-01-01T00:00:00"},
            {"id", s.next_job - 1},
            {"input_file_path", "uploads/" + job_id},
            {"job_id", job_id},
            {"pipeline_version", "v2"},
            {"result_file_path", ""},
            {"status", "pending"},
            {"task_id", "task-" + job_id},
            {"updated_at", "2026-01-01T00:00:00"},
        };
        return closing(Reply(200, body.dump()));
    });
    s.server.on("GET", "/api/v2/documents/(.+)", [&s](const RecordedRequest& request) {
        std::unique_lock lock(s.mutex);
        const std::string job_id = request.captures.empty() ? "" : request.captures[0];
        s.arrivals.push_back({request.method, request.path, job_id, std::chrono::steady_clock::now()});
        // The post-increment gives the number of earlier queries for this job. With three steps
        // the first four queries get steps 0, 1, 2 and 2, as the last step repeats.
        const std::size_t n = s.queries[job_id]++;
        const JobStep step = s.steps[std::min(n, s.steps.size() - 1)];
        // A completed job is not terminal here: it stays in flight until its result is fetched.
        const bool terminal = step.status >= 400 || step.job_status == "failed" || !step.job_status;
        if (terminal) {
            s.finish(job_id);
        }
        lock.unlock();
        Reply reply(step.status, step.job_status ? status_body(job_id, *step.job_status) : step.body);
        return closing(reply.after(step.delay));
    });
    s.server.on("GET", "/api/v2/files/results/(.+)\\.json", [&s](const RecordedRequest& request) {
        std::unique_lock lock(s.mutex);
        const std::string job_id = request.captures.empty() ? "" : request.captures[0];
        s.arrivals.push_back({request.method, request.path, job_id, std::chrono::steady_clock::now()});
        s.finish(job_id);
        const std::string file_name = s.file_names[job_id];
        // Copied under the lock and called after it is released, so the callback may itself call
        // methods that take the mutex, such as arrivals().
        auto result = s.result;
        lock.unlock();
        return closing(result(file_name));
    });
}

JobServiceFake::~JobServiceFake() = default;

std::string JobServiceFake::url() const {
    return impl_->server.url();
}

void JobServiceFake::script_status(std::vector<JobStep> steps) {
    std::lock_guard lock(impl_->mutex);
    if (!steps.empty()) {
        impl_->steps = std::move(steps);
    }
}

void JobServiceFake::upload_reply(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->upload = std::move(reply);
}

void JobServiceFake::result(std::function<Reply(const std::string&)> reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->result = std::move(reply);
}

std::vector<RecordedRequest> JobServiceFake::requests() const {
    return impl_->server.requests();
}

std::vector<JobArrival> JobServiceFake::arrivals() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->arrivals;
}

int JobServiceFake::max_in_flight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->max_in_flight;
}

}  // namespace test_support
