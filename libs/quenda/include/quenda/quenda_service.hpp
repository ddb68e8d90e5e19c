// The remote document-analysis job service: its settings, the one HTTP client of the process, the replies
// it sends and the job client that uploads a document, polls its job and fetches the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/http_client.hpp"
#include "common/json.hpp"

namespace quenda {

// ---- settings --------------------------------------------------------------------------------------------

struct ServiceConfig {
    std::string quenda_url;
    std::string quenda_account;              // held only: never sent, never logged
    std::string quenda_pwd;                  // held only: never sent, never logged
    std::uint64_t quenda_poll_interval = 0;  // milliseconds between two status queries
    std::uint64_t quenda_max_retries = 0;    // the most status queries of one job
};

// From QUENDA_URL, QUENDA_ACCOUNT, QUENDA_PWD, QUENDA_POLL_INTERVAL and QUENDA_MAX_RETRIES, in that order;
// the error is "Environment variable NAME not found" or the number parser's text.
[[nodiscard]] tl::expected<ServiceConfig, std::string> load_service_config();

// The process-wide settings, loaded on the first call and kept, with a failure, for the rest of the process:
// "Failed to load configuration: " and the kept text. The program loads ".env" before the first call.
[[nodiscard]] tl::expected<std::reference_wrapper<const ServiceConfig>, std::string> service_config();

// The one client of the job service: user agent "curl/7.68.0", no time-outs.
const common::http_client::Client& http_client();

// ---- replies ---------------------------------------------------------------------------------------------

struct UploadResp {
    std::string created_at;
    std::int64_t id = 0;
    std::string input_file_path;
    std::string job_id;
    std::string pipeline_version;
    std::string result_file_path;
    std::string status;
    std::string task_id;
    std::string updated_at;
};

struct TaskStatus {
    std::optional<std::string> info;
    std::string status;
};

struct DocumentStatusResp {
    std::string created_at;
    std::int64_t id = 0;
    std::string input_file_path;
    std::string job_id;
    std::string pipeline_version;
    std::string result_file_path;
    std::string status;
    std::string task_id;
    std::optional<TaskStatus> task_status;
    std::string updated_at;
};

struct ErrorResponse {
    std::optional<std::int32_t> code;
    std::string message;
    std::optional<std::string> traceback;
};

void json_read(common::json::Reader& r, UploadResp& out);
void json_read(common::json::Reader& r, TaskStatus& out);
void json_read(common::json::Reader& r, DocumentStatusResp& out);
void json_read(common::json::Reader& r, ErrorResponse& out);

// ---- the job client --------------------------------------------------------------------------------------

// A failure of one remote document; the text is what the caller shows.
struct RemoteError {
    std::string text;
};

// Uploads the file at PATH, polls its job and returns the result document as parsed. CANCEL, when given, is
// handed to every request, so a caller that gives up on the call can end the transfer in progress.
[[nodiscard]] boost::asio::awaitable<tl::expected<common::json::Json, RemoteError>> process_document_remote(
    std::string path, const ServiceConfig& config,
    std::optional<common::http_client::CancelToken> cancel = {});

}  // namespace quenda
