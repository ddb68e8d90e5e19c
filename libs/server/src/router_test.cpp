/*
 * Drives the whole backend router by direct calls, without a socket. A Backend joins a fake
 * profile sync and a fake text extractor to build_backend_router, and its call method runs one
 * request through layers, routing and handler and waits for the answer. The tests compare status,
 * headers and body, then read the call lists of the fakes to see what a handler really did. Log
 * captures are opened before the requests whose lines they examine. Tests script the fakes through
 * the shared pointers in Backend, after the router has been built.
 */
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "fake_profile_sync.hpp"
#include "server/router.hpp"
#include "test_support/temp_dir.hpp"

namespace http = common::http;
using common::log::Level;
using http::Json;
using Mode = conf::ServerMode;
using server::ProfileSyncError;
using server::testing::FakeProfileSync;

namespace {

// Replaces document extraction. Both methods return the same answer and note the call, so a test
// can tell whether a handler chose content or path mode.
class FakeText : public server::DocumentText {
  public:
    std::vector<std::string> calls;
    // Assigning an unexpected value makes extraction fail with that text in both modes.
    tl::expected<std::string, std::string> answer = std::string("text");
    // Extraction must stay off the I/O threads.
    bool on_blocking_pool = true;
    bool throws = false;

    tl::expected<std::string, std::string> dispatch_document(std::span<const std::uint8_t> bytes,
                                                             std::string_view extension) override {
        // Throws before anything is noted, so such a call leaves no entry. Only this method looks
        // at the flag.
        if (throws) {
            throw std::runtime_error("string pointer is null");
        }
        // The conjunction keeps an earlier false, so a later call on the right pool can't hide a
        // wrong one. Without any call the flag stays true.
        on_blocking_pool = on_blocking_pool && common::on_blocking_thread();
        // Notes the byte count instead of the bytes: two bytes with extension PDF give "content
        // PDF 2". An empty extension leaves two spaces in a row.
        calls.push_back("content " + std::string(extension) + " " + std::to_string(bytes.size()));
        return answer;
    }
    tl::expected<std::string, std::string> parse_document_from_path(std::string_view path) override {
        on_blocking_pool = on_blocking_pool && common::on_blocking_thread();
        calls.push_back("path " + std::string(path));
        return answer;
    }
};

// The prefixes are joined to route paths as plain text, so "//file" and "/rename" give
// "//file/rename". The limit is in mebibytes.
server::RouterSettings default_settings(std::uint64_t limit_mb = 1) {
    return {"//file", "//profile", limit_mb};
}

// Keeps its own pointers to the fakes, so a test can change them and read their calls between
// requests.
struct Backend {
    std::shared_ptr<FakeProfileSync> sync = std::make_shared<FakeProfileSync>();
    std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
    http::Router router;

    // Sets only the text extractor in deps, so the model routes get their default models; the
    // tests here never call those routes.
    explicit Backend(Mode mode, server::RouterSettings settings = default_settings()) {
        server::BackendDeps deps;
        deps.document_text = text;
        router = server::build_backend_router(settings, deps);
        // The mode and the fake sync reach the handlers through this state, whereas settings and
        // extractor went in when the router was built.
        router.with_state(*server::ServerState::create(mode, false, server::testing::factory_for(sync)));
    }

    // An empty content_type sends no such header at all; otherwise it is set, even on a GET.
    http::Response call(std::string method, std::string_view target, std::string body = {},
                        std::string content_type = "application/json") const {
        http::Request request = http::Request::from_target(std::move(method), target);
        request.body = std::move(body);
        if (!content_type.empty()) {
            request.headers.set("Content-Type", std::move(content_type));
        }
        // Waits for the handler's coroutine to finish, so what the fakes recorded can be read as
        // soon as this returns.
        return common::block_on(router.call(std::move(request)));
    }
    // Drops the status, so tests that care about it use call. A body that isn't JSON ends the test
    // with an exception from the parser.
    Json json(std::string method, std::string_view target, std::string body = {}) const {
        return Json::parse(std::get<std::string>(call(std::move(method), target, std::move(body)).body));
    }
    Json document() const { return json("GET", "/api-docs/openapi.json"); }
};

// Works for string bodies only; std::get throws if the response carries a stream.
std::string body_of(const http::Response& r) {
    return std::get<std::string>(r.body);
}

// Filters by target and level, so that errors logged by the handlers themselves, such as a failed
// watch, are not counted. The lines keep the order of the requests.
std::vector<std::string> failure_lines(const common::log::Capture& capture) {
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
        if (r.target == "server::middlewares::log_error_resp" && r.level == Level::error) {
            lines.push_back(r.message);
        }
    }
    return lines;
}

}  // namespace

// A new or renamed route has to be entered here, because the lists are compared whole and in
// order.
TEST(BackendRouter, DocumentListsExactlyTheServedRoutes) {
    const Json document = Backend(Mode::Server).document();
    EXPECT_EQ(document["openapi"], "3.1.0");
    // The dump keeps insertion order, so this also fixes the order in which server_api_doc fills
    // the object.
    EXPECT_EQ(document["info"].dump(), R"({"title":"server","license":{"name":""},"version":"0.0.1"})");
    std::vector<std::string> paths;
    for (const auto& [path, item] : document["paths"].items()) {
        paths.push_back(path);
    }
    // The order is that of the build: file group, profile group, health. "//file/file/extra" has
    // the word twice because the route's own path already starts with /file. The viewer pages are
    // absent.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"//file/rename", "//file/batch-rename", "//file/categorize",
                                        "//file/cached/categorize", "//file/parse", "//file/file/extra",
                                        "//profile/watch", "//profile/unwatch", "//profile/save",
                                        "//profile/processing/chunks", "/api/health"}));
    EXPECT_EQ(document["paths"]["/api/health"]["get"]["operationId"], "health");
    EXPECT_EQ(document["paths"]["/api/health"]["head"]["tags"], Json::array({"Common"}));
    EXPECT_EQ(document["paths"]["//file/file/extra"]["post"]["tags"], Json::array({"quenda"}));
    // Only the lengths are compared, so an edit to these descriptions needs a new number here, and
    // an edit of equal length goes unnoticed.
    EXPECT_EQ(document["paths"]["//profile/watch"]["post"]["description"].get<std::string>().size(), 185u);
    EXPECT_EQ(document["paths"]["//profile/save"]["post"]["description"].get<std::string>().size(), 194u);
    std::vector<std::string> schemas;
    for (const auto& [name, schema] : document["components"]["schemas"].items()) {
        schemas.push_back(name);
    }
    EXPECT_EQ(schemas, (std::vector<std::string>{"RenameFileRequest", "RenameFileResponse",
                                                 "BatchRenameFileRequest", "CategorizeFileRequest",
                                                 "FileInfo", "DirectoryInfo", "CategorizeFileResponse",
                                                 "DirectoryCategorization", "ClassifyFileRequest",
                                                 "UploadMultiPartReq", "QuendaReq", "Chunk", "ProcessType"}));
    // These optional members must be missing altogether, not present and empty.
    EXPECT_FALSE(document.contains("servers"));
    EXPECT_FALSE(document.contains("tags"));
}

// The base is put in front of the group prefixes as it stands, and doubled slashes are not merged:
// "/api/" with "/profile/save" is served at "/api//profile/save" only. Health and docs ignore the
// base.
TEST(BackendRouter, GroupsFollowTheBaseUriWhileFixedPathsStay) {
    struct Case {
        std::string base, served, unserved;
    };
    for (const Case& c :
         {Case{"/", "//profile/save", "/profile/save"}, Case{"/api", "/api/profile/save", "//profile/save"},
          Case{"", "/profile/save", "//profile/save"},
          Case{"/api/", "/api//profile/save", "/api/profile/save"}}) {
        Backend backend(Mode::Server, {c.base + "/file", c.base + "/profile", 1});
        // The save route suits this check because it needs no body and answers 200 in server mode.
        EXPECT_EQ(backend.call("POST", c.served).status, 200) << c.base;
        EXPECT_EQ(backend.call("POST", c.unserved).status, 404) << c.base;
        EXPECT_EQ(backend.call("GET", "/api/health").status, 200) << c.base;
        EXPECT_EQ(backend.call("GET", "/docs").status, 200) << c.base;
        // The document must name the path with the same prefix under which it is served.
        EXPECT_TRUE(backend.document()["paths"].contains(c.served)) << c.base;
    }
    EXPECT_TRUE(Backend(Mode::Server, {"/api/file", "/api/profile", 1})
                    .document()["paths"]
                    .contains("/api/file/file/extra"));
}

TEST(BackendRouter, HealthAnswersOkAndHeadWithoutBody) {
    Backend backend(Mode::Server);
    http::Response get = backend.call("GET", "/api/health");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(body_of(get), "ok");
    EXPECT_EQ(get.headers.get("content-type"), "text/plain; charset=utf-8");
    http::Response head = backend.call("HEAD", "/api/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-type"), "text/plain; charset=utf-8");
    // HEAD keeps the status and content type of GET but loses the "ok".
    EXPECT_EQ(body_of(head), "");
    http::Response post = backend.call("POST", "/api/health");
    EXPECT_EQ(post.status, 405);
    // The allowed methods are compared as one string, in the order the route declares them and
    // without a space after the comma.
    EXPECT_EQ(post.headers.get("allow"), "GET,HEAD");
}

// Non-200 answers get one failure line each, while OPTIONS preflights get none, whatever their
// path.
TEST(BackendRouter, FailuresAreLoggedOnceAndPreflightsNever) {
    Backend backend(Mode::Server);
    // Records from here on, so lines written while the backend was built are left out.
    common::log::Capture capture;
    http::Response wrong = backend.call("GET", "//profile/save?x=1");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.headers.get("allow"), "POST");
    // The CORS header has to be present on a failure too, or a browser page on another origin
    // couldn't read the error.
    EXPECT_EQ(wrong.headers.get("access-control-allow-origin"), "*");
    ASSERT_EQ(failure_lines(capture).size(), 1u);
    // Compares only the beginning, since the duration differs from run to run. The query "?x=1" is
    // not part of the logged path.
    EXPECT_TRUE(
        failure_lines(capture)[0].starts_with("Non-200 Response - Method: GET, Path: //profile/save, Status: "
                                              "405 Method Not Allowed, Body: Body(Full) Duration: "));

    capture.clear();
    EXPECT_EQ(backend.call("OPTIONS", "//profile/save").status, 200);
    // Even an unknown path gets 200 for OPTIONS, so no route has to match for a preflight.
    EXPECT_EQ(backend.call("OPTIONS", "/nowhere").status, 200);
    EXPECT_TRUE(failure_lines(capture).empty());

    EXPECT_EQ(backend.call("GET", "/nowhere").status, 404);
    EXPECT_EQ(backend.call("POST", "//profile/watch", "[1]").status, 422);
    EXPECT_EQ(backend.call("POST", "//profile/watch", "[]", "text/json").status, 415);
    // A redirect counts as a failure line as well, because the log layer is about answers other
    // than 200.
    http::Response redirect = backend.call("GET", "/swagger-ui");
    EXPECT_EQ(redirect.headers.get("location"), "/swagger-ui/");
    const auto lines = failure_lines(capture);
    // One line for each of the 404, 422, 415 and 303 answers, in request order, which the indexes
    // below depend on.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find("Status: 422 Unprocessable Entity"), std::string::npos);
    EXPECT_NE(lines[2].find("Status: 415 Unsupported Media Type"), std::string::npos);
    EXPECT_NE(lines[3].find("Path: /swagger-ui, Status: 303 See Other"), std::string::npos);
}

// A line break sent in a request must not start a log line of its own.
TEST(BackendRouter, ControlCharactersOfTheRequestAreLoggedEscaped) {
    Backend backend(Mode::Server);
    common::log::Capture capture;
    // The carriage return and line feed must come out as the visible characters \r\n, keeping the
    // entry on one line.
    EXPECT_EQ(backend.call("GET", "/api/health\r\nX-Inj: 1").status, 404);
    EXPECT_EQ(backend.call("GE\x1bT", "/a\tb\\c").status, 404);
    const auto lines = failure_lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        lines[0].starts_with(R"(Non-200 Response - Method: GET, Path: /api/health\r\nX-Inj: 1, Status: )"))
        << lines[0];
    // The method is escaped like the path. The tab becomes \t, but a backslash already in the path
    // stays single, so the logged form can't always be turned back into the original.
    EXPECT_TRUE(lines[1].starts_with(R"(Non-200 Response - Method: GE\x1bT, Path: /a\tb\c, Status: )"))
        << lines[1];
}

TEST(BackendRouter, BodyLimitCountsMebibytesAndOnlyBodyReadersCare) {
    Backend backend(Mode::Server);
    // Pads the eight-byte list with blanks to 1,048,576 bytes, exactly 1 << 20. Blanks after the
    // value are valid JSON, so only the size is being tested.
    std::string exact = R"(["/tmp"])";
    exact.resize(1'048'576, ' ');
    EXPECT_EQ(backend.json("POST", "//profile/watch", exact)["message"],
              "Server Mode, Please do not call this api");
    // One byte more crosses the limit. The refusal comes from the JSON extractor, hence the sorted
    // keys in the body.
    http::Response over = backend.call("POST", "//profile/watch", exact + " ");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(
        body_of(over),
        R"({"data":null,"error":{"code":413,"message":"Payload Too Large"},"message":"Failed to buffer the request body: length limit exceeded","success":false})");
    // The same oversized body passes here because the save route never reads it.
    EXPECT_EQ(backend.call("POST", "//profile/save", exact + " ", "").status, 200);

    // With a limit of 0 even the two bytes of "[]" are too many.
    Backend none(Mode::Server, default_settings(0));
    EXPECT_EQ(none.call("POST", "//profile/watch", "[]").status, 413);
}

TEST(BackendRouter, DocsPagesCarryTheDocumentAndTheViewers) {
    Backend backend(Mode::Server);
    http::Response page = backend.call("GET", "/docs");
    EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
    // The page contains the OpenAPI document itself, in compact form without blanks after the
    // colons.
    EXPECT_NE(body_of(page).find("\"title\":\"server\""), std::string::npos);
    // No absolute web address may occur in the page, including the document embedded in it, so the
    // viewer has to come from this server.
    EXPECT_EQ(body_of(page).find("http"), std::string::npos);
    http::Response viewer = backend.call("GET", "/docs/scalar-standalone.js");
    // The size bound tells a full viewer script from an empty or placeholder file without fixing
    // its exact length.
    EXPECT_GT(body_of(viewer).size(), 100'000u);
    EXPECT_NE(body_of(viewer).find("createApiReference"), std::string::npos);
    EXPECT_GT(body_of(backend.call("GET", "/swagger-ui/swagger-ui-bundle.js")).size(), 100'000u);
    EXPECT_EQ(backend.call("GET", "/swagger-ui/swagger-ui.css").headers.get("content-type"), "text/css");
    EXPECT_EQ(backend.call("GET", "/swagger-ui/").status, 200);
}

// An empty list is answered before the mode matters: both modes give the same message, and in
// local mode the sync is not called at all.
TEST(WatchRoute, AnswersInEveryMode) {
    Backend server(Mode::Server);
    EXPECT_EQ(server.json("POST", "//profile/watch", "[]").dump(),
              R"({"success":true,"data":null,"message":"No Directories to watch","error":null})");
    EXPECT_EQ(server.json("POST", "//profile/watch", R"(["/tmp"])")["message"],
              "Server Mode, Please do not call this api");

    Backend local(Mode::Local);
    EXPECT_EQ(local.json("POST", "//profile/watch", "[]")["message"], "No Directories to watch");
    EXPECT_TRUE(local.sync->calls.empty());
}

// Paths are compared with the synced folders by exact spelling, and repeated ones are not merged.
TEST(WatchRoute, LocalModeSkipsSyncedFoldersAndStopsAtTheFirstFailure) {
    Backend local(Mode::Local);
    local.sync->folders = {"/synced"};
    // Makes the fake refuse this one path, which sits before "/b" in the list.
    local.sync->watch_failures["/file"] = ProfileSyncError{ProfileSyncError::Kind::NotDir, ""};
    common::log::Capture capture;
    // Only "/synced" is dropped. "/Synced" differs in case and "/synced/" by its trailing slash,
    // so both are watched.
    http::Response r = local.call("POST", "//profile/watch",
                                  R"(["/synced", "/Synced", "/synced/", "/a", "/a", "/file", "/b"])");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(
        body_of(r),
        R"({"success":false,"data":null,"message":"Not a directory","error":{"code":500,"message":"Internal Server Error"}})");
    // Nothing follows "/file", so "/b" was never tried. No unwatch appears either: the folders
    // watched before the failure stay watched.
    EXPECT_EQ(local.sync->calls, (std::vector<std::string>{"sync_folders", "watch /Synced", "watch /synced/",
                                                           "watch /a", "watch /a", "watch /file"}));
    EXPECT_TRUE(capture.contains(Level::error, "server::routers::profiles::watch",
                                 "Failed to watch path /file: Not a directory"));
    // The list is logged before watching starts, which is why it still holds "/b".
    EXPECT_TRUE(
        capture.contains(Level::info, "server::routers::profiles::watch",
                         R"(Filtered paths to watch: ["/Synced", "/synced/", "/a", "/a", "/file", "/b"])"));

    // Cleared so the next comparison sees only the second request.
    local.sync->calls.clear();
    EXPECT_EQ(local.json("POST", "//profile/watch", R"(["/synced"])")["message"],
              "Success monitor all directories");
    // When every path is already synced, the answer is success and no watch call is made; that
    // differs from the message for an empty list.
    EXPECT_EQ(local.sync->calls, std::vector<std::string>{"sync_folders"});
}

TEST(WatchRoute, ARelativePathIsRefusedBeforeAnythingIsWatched) {
    // Server mode answers 400 too, so the path check comes before the check of the mode.
    for (Mode mode : {Mode::Local, Mode::Server}) {
        Backend backend(mode);
        http::Response r = backend.call("POST", "//profile/watch", R"(["/a", "../../etc"])");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(
            body_of(r),
            R"({"success":false,"data":null,"message":"Not an absolute path: ../../etc","error":{"code":400,"message":"Bad Request"}})");
        // "/a" is valid and comes first, yet it was not watched: the whole list is checked before
        // the first call.
        EXPECT_TRUE(backend.sync->calls.empty());
    }
}

// Unlike watch, this route doesn't filter against the synced folders, and paths that match nothing
// cause no error.
TEST(UnwatchRoute, ProcessesEveryPathInEveryMode) {
    Backend server(Mode::Server);
    common::log::Capture capture;
    EXPECT_EQ(server.json("POST", "//profile/unwatch", R"(["/a", "/b"])")["message"],
              "Success unmonitor all directories");
    int modes = 0;
    for (const auto& r : capture.records()) {
        // Adds 1 for each matching record. Two paths give two lines, so server mode goes through
        // the list as well.
        modes += r.message == "running at Server mode";
    }
    EXPECT_EQ(modes, 2);
    EXPECT_EQ(server.json("POST", "//profile/unwatch", "[]")["message"], "No Directories to watch");

    Backend local(Mode::Local);
    local.sync->folders = {"/a", "/b"};
    EXPECT_EQ(local.json("POST", "//profile/unwatch", R"(["/a/", "/a", "/c"])")["message"],
              "Success unmonitor all directories");
    // No sync_folders call comes first, and each path is passed on as it was sent.
    EXPECT_EQ(local.sync->calls, (std::vector<std::string>{"unwatch /a/", "unwatch /a", "unwatch /c"}));
    // Of the three requests only "/a" matched a folder; "/a/" and "/c" removed nothing.
    EXPECT_EQ(local.sync->folders, std::vector<std::filesystem::path>{"/b"});
    // An object where a list is expected is well-formed JSON of the wrong shape, hence 422 and not
    // 400.
    EXPECT_EQ(local.call("POST", "//profile/unwatch", R"({"a": 1})").status, 422);
}

TEST(SaveRoute, IgnoresTheBodyAndReportsSaveErrors) {
    Backend server(Mode::Server);
    // Neither JSON nor a content type is needed, since the body is ignored.
    EXPECT_EQ(server.call("POST", "//profile/save", "not json", "").status, 200);
    EXPECT_EQ(server.json("POST", "//profile/save")["message"], "Profile saved successfully");

    Backend local(Mode::Local);
    EXPECT_EQ(local.json("POST", "//profile/save", "{")["message"], "Profile saved successfully");
    EXPECT_EQ(local.sync->calls, std::vector<std::string>{"save"});
    // From here on the fake's save fails, and the handler has to pass the system's text to the
    // client.
    local.sync->save_failure =
        ProfileSyncError{ProfileSyncError::Kind::Io, "No space left on device (os error 28)"};
    http::Response failed = local.call("POST", "//profile/save");
    EXPECT_EQ(failed.status, 500);
    // The message is the error kind's prefix followed by the stored text.
    EXPECT_EQ(Json::parse(body_of(failed))["message"], "IO error No space left on device (os error 28)");
}

// Entries whose path is not on disk and separator entries are left out of the answer; the rest
// keep their order.
TEST(ChunksRoute, ListsPresentEntriesWithoutSeparators) {
    test_support::TempDir tmp("chunks-");
    const std::filesystem::path& dir = tmp.path();
    std::ofstream(dir / "a") << "a";
    std::ofstream(dir / "b") << "b";
    using server::ChunkEntry;
    using server::EntryType;
    using server::SyncEventKind;

    Backend local(Mode::Local);
    // With nothing in progress data is an empty list, not null.
    EXPECT_EQ(local.json("POST", "//profile/processing/chunks")["data"], Json::array());
    // Six entries, of which four are reported: "gone" was never created, and the last is a
    // separator. The Gap entry for file b stays and is shown as Refresh.
    local.sync->chunk = {ChunkEntry{dir / "a", EntryType::File, SyncEventKind::CrateFile, {}},
                         ChunkEntry{dir / "gone", EntryType::File, SyncEventKind::RemoveFile, {}},
                         ChunkEntry{dir, EntryType::Directory, SyncEventKind::ModifyDirName, "/new"},
                         ChunkEntry{dir / "b", EntryType::File, SyncEventKind::Gap, {}},
                         ChunkEntry{dir, EntryType::Directory, SyncEventKind::CrateDir, {}},
                         ChunkEntry{dir, EntryType::Separator, SyncEventKind::Gap, {}}};
    common::log::Capture capture;
    const Json answer = local.json("POST", "//profile/processing/chunks", "{\"ignored\":1}");
    EXPECT_EQ(answer["message"], "Success Query current processing chunks");
    // A renamed folder is reported as an object carrying the new path, while the other events are
    // plain strings.
    EXPECT_EQ(answer["data"], Json::parse(R"([{"path":")" + (dir / "a").string() + R"(","event":"CreateFile"},
        {"path":")" + dir.string() + R"(","event":{"ModifyDirName":"/new"}},
        {"path":")" + (dir / "b").string() +
                                          R"(","event":"Refresh"},
        {"path":")" + dir.string() + R"(","event":"CreateDir"}])"));
    // The state logs all six entries and the route the four left after filtering, so both counts
    // are fixed.
    EXPECT_TRUE(capture.contains(Level::info, "server::state", "current processing chunk len 6"));
    EXPECT_TRUE(capture.contains(Level::info, "server::routers::profiles::chunks", "found 4 chunks"));

    Backend server(Mode::Server);
    // Server mode answers with an empty list as well, without an error.
    EXPECT_EQ(server.json("POST", "//profile/processing/chunks")["data"], Json::array());
    std::filesystem::remove_all(dir);
}

// Content mode needs both a filename and data; otherwise a file path is used, and with neither the
// answer is 400.
TEST(ExtraRoute, ChoosesContentOrPathMode) {
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string message;
        // The extractor calls expected for this body; empty when the request must be refused
        // before extraction.
        std::vector<std::string> calls;
    };
    // In the first row data wins over file_path, and in the second an empty data list still counts
    // as content. A body may also be an array in the order filename, data, file_path. "name."
    // passes with an empty extension, whereas "noext", ".pdf" and a name ending in ".." have none
    // and give 500.
    const std::vector<Case> cases = {
        {R"({"filename":"a.PDF","data":[1,2],"file_path":"/x"})",
         200,
         "parse document by content and extension success",
         {"content PDF 2"}},
        {R"({"filename":"dir.v2/report.docx","data":[]})",
         200,
         "parse document by content and extension success",
         {"content docx 0"}},
        {R"({"filename":"a.pdf","file_path":"/x.pdf"})",
         200,
         "parse document by file path success",
         {"path /x.pdf"}},
        {R"([null,[1],"/y.pdf"])", 200, "parse document by file path success", {"path /y.pdf"}},
        {R"({"filename":null})", 400, "bad request", {}},
        {R"({})", 400, "bad request", {}},
        {R"({"filename":"noext","data":[1]})", 500, "param filename not contains a extension", {}},
        {R"({"filename":".pdf","data":[1]})", 500, "param filename not contains a extension", {}},
        {R"({"filename":"a.b\\..","data":[1]})", 500, "param filename not contains a extension", {}},
        {R"({"filename":"name.","data":[1]})",
         200,
         "parse document by content and extension success",
         {"content  1"}},
    };
    for (const Case& c : cases) {
        // A fresh backend for each row, so the call list starts empty.
        Backend backend(Mode::Server);
        http::Response r = backend.call("POST", "//file/file/extra", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(Json::parse(body_of(r))["message"], c.message) << c.body;
        EXPECT_EQ(backend.text->calls, c.calls) << c.body;
        // Also true for the refused rows, where no call was made.
        EXPECT_TRUE(backend.text->on_blocking_pool) << c.body;
    }
    // The data items must be whole numbers from 0 to 255, so 256, -1 and 1.5 fail to parse. A
    // numeric filename and a bare null are refused the same way.
    for (std::string_view body :
         {R"({"data":[256]})", R"({"data":[-1]})", R"({"data":[1.5]})", R"({"filename":1})", "null"}) {
        EXPECT_EQ(Backend(Mode::Server).call("POST", "//file/file/extra", std::string(body)).status, 422)
            << body;
    }
}

TEST(ExtraRoute, ExtractionFailuresAnswer500WithTheirText) {
    Backend backend(Mode::Server);
    // The failure text is handed to the client unchanged, and it is logged together with the file
    // name.
    backend.text->answer = tl::unexpected(std::string("Unsupported file type: txt"));
    common::log::Capture capture;
    const Json content =
        backend.json("POST", "//file/file/extra", R"({"filename":"a.txt","data":[104,105]})");
    EXPECT_EQ(content["message"], "Unsupported file type: txt");
    EXPECT_EQ(content["error"]["code"], 500);
    EXPECT_TRUE(capture.contains(Level::error, "server::routers::extra",
                                 "extra document a.txt content failed. Unsupported file type: txt"));
    // The name is logged in quotes and the missing path as a bare None. For data only its presence
    // is written, not the bytes.
    EXPECT_TRUE(
        capture.contains(Level::info, "server::routers::extra",
                         R"(parse document params: file_name: "a.txt", file_path: None, data: true)"));
    // The second request has only a path, which shows that both modes report failures alike.
    EXPECT_EQ(backend.json("POST", "//file/file/extra", R"({"file_path":"/nope"})")["message"],
              "Unsupported file type: txt");
}

// An exception from a handler must end as an ordinary 500 answer and not escape from the router
// call.
TEST(BackendRouter, AnExceptionInAHandlerIsAnswered500WithTheEnvelope) {
    Backend backend(Mode::Server);
    backend.text->throws = true;
    common::log::Capture capture("error");
    const http::Response r = backend.call("POST", "//file/file/extra", R"({"filename":"a.docx","data":[1]})");
    EXPECT_EQ(r.status, 500);
    const Json body = Json::parse(body_of(r));
    EXPECT_EQ(body["success"], false);
    // The client sees only the fixed text; what the exception said goes to the log alone.
    EXPECT_EQ(body["message"], "Internal Server Error");
    EXPECT_EQ(body["error"]["code"], 500);
    // The log line names the method and path, so the failing request can be found from it.
    EXPECT_TRUE(capture.contains(Level::error, "common::http::router",
                                 "POST //file/file/extra failed: string pointer is null"));
}
