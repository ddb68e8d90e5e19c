// The request and answer records of the /file routes: one declaration each, from which the reader
// (common::json::Reader), the writer (nlohmann to_json into OrderedJson, keys in field order) and the
// OpenAPI schema follow.
//
// Readers skip keys a record does not define and refuse missing or repeated keys; a record may also be
// sent as an array of its values in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_openapi.hpp"
#include "common/json.hpp"

namespace server {

struct RenameFileRequest {
    std::string old_name;
    std::optional<std::string> content;  // null and absence both leave it absent
};

struct BatchRenameFileRequest {
    std::vector<RenameFileRequest> files;
};

struct RenameFileResponse {
    std::string old_name;
    std::string new_name;
    std::string debug_info;
};

struct FileInfo {
    std::string name;
    std::string content;
};

struct DirectoryInfo {
    std::string name;
    std::vector<FileInfo> files;
};

struct CategorizeFileRequest {
    std::vector<FileInfo> files;
    std::vector<DirectoryInfo> directories;
};

struct DirectoryCategorization {
    std::string name;    // the chosen directory, or "other"
    std::int64_t index;  // its position in the request, or -1 with "other"
    double score;        // written in shortest form; not finite: null
};

struct CategorizeFileResponse {
    std::string file_name;
    DirectoryCategorization categorization_results;  // one object, not a list
};

struct ClassifyFileRequest {
    std::vector<std::string> files;
    std::string target;
};

void json_read(common::json::Reader& r, RenameFileRequest& out);
void json_read(common::json::Reader& r, BatchRenameFileRequest& out);
void json_read(common::json::Reader& r, FileInfo& out);
void json_read(common::json::Reader& r, DirectoryInfo& out);
void json_read(common::json::Reader& r, CategorizeFileRequest& out);
void json_read(common::json::Reader& r, ClassifyFileRequest& out);

void to_json(common::json::OrderedJson& j, const RenameFileResponse& value);
void to_json(common::json::OrderedJson& j, const DirectoryCategorization& value);
void to_json(common::json::OrderedJson& j, const CategorizeFileResponse& value);

using NamedSchemas = std::vector<std::pair<std::string, common::http::Json>>;

// A record's schema with the schemas of the records it names, each once: "RenameFileRequest",
// "BatchRenameFileRequest", "RenameFileResponse", "FileInfo", "DirectoryInfo", "CategorizeFileRequest",
// "CategorizeFileResponse", "DirectoryCategorization", "ClassifyFileRequest", "UploadMultiPartReq".
NamedSchemas schemas_of(const std::vector<std::string>& records);
// "#/components/schemas/NAME".
common::http::Json schema_ref(std::string_view record);

}  // namespace server
