/*
 * Reads the service's JSON replies into their structs. Each json_read overload passes the reader a
 * type name, the object to fill and a list pairing JSON keys with members, so the mapping is pure
 * data and holds no parsing logic of its own.
 */
#include "quenda/quenda_service.hpp"

namespace quenda {

using common::json::field;

// The quoted strings fix the wire format: a member can be renamed freely, but a changed string
// binds another JSON key.
void json_read(common::json::Reader& r, UploadResp& out) {
    r.read_struct(
        "UploadResp", out, field("created_at", &UploadResp::created_at), field("id", &UploadResp::id),
        field("input_file_path", &UploadResp::input_file_path), field("job_id", &UploadResp::job_id),
        field("pipeline_version", &UploadResp::pipeline_version),
        field("result_file_path", &UploadResp::result_file_path), field("status", &UploadResp::status),
        field("task_id", &UploadResp::task_id), field("updated_at", &UploadResp::updated_at));
}

void json_read(common::json::Reader& r, TaskStatus& out) {
    r.read_struct("TaskStatus", out, field("info", &TaskStatus::info), field("status", &TaskStatus::status));
}

// Has the nine bindings of UploadResp plus task_status. The lists are independent, so a key added
// to one reply must be added to the other by hand.
void json_read(common::json::Reader& r, DocumentStatusResp& out) {
    using R = DocumentStatusResp;
    r.read_struct("DocumentStatusResp", out, field("created_at", &R::created_at), field("id", &R::id),
                  field("input_file_path", &R::input_file_path), field("job_id", &R::job_id),
                  field("pipeline_version", &R::pipeline_version),
                  field("result_file_path", &R::result_file_path), field("status", &R::status),
                  field("task_id", &R::task_id), field("task_status", &R::task_status),
                  field("updated_at", &R::updated_at));
}

void json_read(common::json::Reader& r, ErrorResponse& out) {
    r.read_struct("ErrorResponse", out, field("code", &ErrorResponse::code),
                  field("message", &ErrorResponse::message), field("traceback", &ErrorResponse::traceback));
}

}  // namespace quenda
