/*
 * Maps the file request and response records from and to JSON and builds the schemas that describe
 * them. The json_read overloads name the fields of a record and leave the checking to the reader,
 * while the to_json overloads fill ordered objects, so the order of assignment is the order of
 * output. The schema builders are tied to record names in the table behind definitions(), and
 * schemas_of() follows the references declared there. Reader, writer, schema builder and table row
 * are written separately, so a changed field has to be carried through those that the record has.
 */
#include "server/file_records.hpp"

#include <algorithm>
#include <cmath>

namespace server {

namespace json = common::json;
using common::http::Json;
using json::field;

// old_name is required, while a missing or null content reads as no value. An array is read by
// position, so ["a.txt"] sets old_name and leaves content unset; the order of the fields here is
// therefore part of the accepted input.
void json_read(json::Reader& r, RenameFileRequest& out) {
    r.read_struct("RenameFileRequest", out, field("old_name", &RenameFileRequest::old_name),
                  field("content", &RenameFileRequest::content).or_default());
}

void json_read(json::Reader& r, BatchRenameFileRequest& out) {
    r.read_struct("BatchRenameFileRequest", out, field("files", &BatchRenameFileRequest::files));
}

// content has no default here, unlike in RenameFileRequest: leaving it out or sending null refuses
// the whole request.
void json_read(json::Reader& r, FileInfo& out) {
    r.read_struct("FileInfo", out, field("name", &FileInfo::name), field("content", &FileInfo::content));
}

void json_read(json::Reader& r, DirectoryInfo& out) {
    r.read_struct("DirectoryInfo", out, field("name", &DirectoryInfo::name),
                  field("files", &DirectoryInfo::files));
}

// The elements are read by the FileInfo and DirectoryInfo overloads, and a fault inside one is
// reported with its path, such as directories[0].files[0].content.
void json_read(json::Reader& r, CategorizeFileRequest& out) {
    r.read_struct("CategorizeFileRequest", out, field("files", &CategorizeFileRequest::files),
                  field("directories", &CategorizeFileRequest::directories));
}

void json_read(json::Reader& r, ClassifyFileRequest& out) {
    r.read_struct("ClassifyFileRequest", out, field("files", &ClassifyFileRequest::files),
                  field("target", &ClassifyFileRequest::target));
}

void to_json(json::OrderedJson& j, const RenameFileResponse& value) {
    j = json::OrderedJson::object();
    j["old_name"] = value.old_name;
    j["new_name"] = value.new_name;
    j["debug_info"] = value.debug_info;
}

void to_json(json::OrderedJson& j, const DirectoryCategorization& value) {
    j = json::OrderedJson::object();
    j["name"] = value.name;
    j["index"] = value.index;
    // The writer puts NaN and the infinities down as null.
    j["score"] = value.score;
}

void to_json(json::OrderedJson& j, const CategorizeFileResponse& value) {
    j = json::OrderedJson::object();
    j["file_name"] = value.file_name;
    // One nested object rather than a list, written by the overload for DirectoryCategorization.
    j["categorization_results"] = value.categorization_results;
}

// The record name has to match a name in the table below exactly, or the reference points at a
// schema that schemas_of() does not supply.
Json schema_ref(std::string_view record) {
    return Json{{"$ref", "#/components/schemas/" + std::string(record)}};
}

namespace {

Json typed(std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}

// An empty description leaves the key out altogether, as in object_schema().
Json array_of(Json items, std::string_view description) {
    Json schema{{"type", "array"}, {"items", std::move(items)}};
    if (!description.empty()) {
        schema["description"] = description;
    }
    return schema;
}

// The keys come out in the order they are set here: type, description, required, properties.
// Moving a line changes the dumped text.
Json object_schema(std::string_view description, Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["type"] = "object";
    if (!description.empty()) {
        schema["description"] = description;
    }
    schema["required"] = std::move(required);
    schema["properties"] = std::move(properties);
    return schema;
}

// One row of the table: a record, its builder and the records its schema points at. names is kept
// by hand next to the schema_ref() calls; a record left out of it would leave a reference with
// nothing behind it, unless something else brings that record in.
struct SchemaDef {
    std::string_view name;
    std::vector<std::string_view> names;  // the records it refers to
    Json (*make)();
};

// content allows null and is absent from the required list, in step with the reader, where it is
// optional.
Json rename_request() {
    return object_schema("Request payload for file rename operation",
                         Json{{"old_name", typed("string", "Current file path")},
                              {"content", Json{{"type", Json::array({"string", "null"})},
                                               {"description", "File content (optional)"}}}},
                         {"old_name"});
}

Json batch_rename_request() {
    return object_schema(
        "Request payload for batch file rename operation",
        Json{{"files", array_of(schema_ref("RenameFileRequest"), "List of files to rename")}}, {"files"});
}

Json rename_response() {
    return object_schema("Response data for file rename operation",
                         Json{{"old_name", typed("string", "Old file name")},
                              {"new_name", typed("string", "New file name after rename")},
                              {"debug_info", typed("string", "debug info")}},
                         {"old_name", "new_name", "debug_info"});
}

Json file_info() {
    return object_schema("File information",
                         Json{{"name", typed("string", "Name of the file")},
                              {"content", typed("string", "Content of the file")}},
                         {"name", "content"});
}

Json directory_info() {
    return object_schema("Directory information",
                         Json{{"name", typed("string", "Name of the directory")},
                              {"files", array_of(schema_ref("FileInfo"), "Files in the directory")}},
                         {"name", "files"});
}

Json categorize_request() {
    return object_schema(
        "Request for categorizing files",
        Json{{"files", array_of(schema_ref("FileInfo"), "List of files to categorize")},
             {"directories", array_of(schema_ref("DirectoryInfo"), "List of directories to check against")}},
        {"files", "directories"});
}

Json categorize_response() {
    Json results = schema_ref("DirectoryCategorization");
    // The description is added to the reference itself, so it stands beside $ref in the same
    // object.
    results["description"] =
        "Array of directory categorization results with name, index, and relevance score";
    return object_schema("Response for categorize file request",
                         Json{{"file_name", typed("string", "Name of the file")},
                              {"categorization_results", std::move(results)}},
                         {"file_name", "categorization_results"});
}

Json directory_categorization() {
    return object_schema("Directory categorization result",
                         Json{{"name", typed("string", "Name of the directory")},
                              {"index", typed("integer", "Index of the directory")},
                              {"score", Json{{"type", "number"},
                                             {"format", "double"},
                                             {"description", "Relevance score for this directory"}}}},
                         {"name", "index", "score"});
}

// Both descriptions are empty, so neither the record nor its files array gets a description key.
Json classify_request() {
    return object_schema(
        "", Json{{"files", array_of(Json{{"type", "string"}}, "")}, {"target", Json{{"type", "string"}}}},
        {"files", "target"});
}

// This record has no reader or writer here: it describes a multipart form with a binary file part,
// not a JSON body.
Json upload_multipart() {
    return object_schema("just for swagger api doc",
                         Json{{"file", Json{{"type", "string"},
                                            {"format", "binary"},
                                            {"contentMediaType", "application/octet-stream"}}}},
                         {"file"});
}

// The table is built on the first call and shared by later ones; C++ makes that first
// initialisation thread-safe. The order of the rows does not affect the output, which follows the
// requested records and their references.
const std::vector<SchemaDef>& definitions() {
    static const std::vector<SchemaDef> defs = {
        {"RenameFileRequest", {}, rename_request},
        {"BatchRenameFileRequest", {"RenameFileRequest"}, batch_rename_request},
        {"RenameFileResponse", {}, rename_response},
        {"FileInfo", {}, file_info},
        {"DirectoryInfo", {"FileInfo"}, directory_info},
        {"CategorizeFileRequest", {"FileInfo", "DirectoryInfo"}, categorize_request},
        {"CategorizeFileResponse", {"DirectoryCategorization"}, categorize_response},
        {"DirectoryCategorization", {}, directory_categorization},
        {"ClassifyFileRequest", {}, classify_request},
        {"UploadMultiPartReq", {}, upload_multipart},
    };
    return defs;
}

// Adds a record and then, depth first, the records it refers to. CategorizeFileRequest adds
// itself, FileInfo and DirectoryInfo; the FileInfo named by DirectoryInfo is then already present
// and is skipped.
void bring_in(std::string_view name, NamedSchemas& out) {
    if (std::any_of(out.begin(), out.end(), [&](const auto& entry) { return entry.first == name; })) {
        return;
    }
    const auto& defs = definitions();
    const auto def =
        std::find_if(defs.begin(), defs.end(), [&](const SchemaDef& d) { return d.name == name; });
    // An unknown name adds nothing and raises no error, so a misspelt record shows up as a missing
    // schema.
    if (def == defs.end()) {
        return;
    }
    // Appended before the recursion, so that the check at the top would also stop records that
    // refer to one another.
    out.emplace_back(std::string(name), def->make());
    // def points into the static table and not into out, so it stays valid while out grows.
    for (std::string_view nested : def->names) {
        bring_in(nested, out);
    }
}

}  // namespace

// Records come out in the order of first mention, with a parent ahead of the records it brings in.
// Asking for the same record twice yields it once.
NamedSchemas schemas_of(const std::vector<std::string>& records) {
    NamedSchemas out;
    for (const std::string& record : records) {
        bring_in(record, out);
    }
    return out;
}

}  // namespace server
