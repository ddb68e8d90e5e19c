/*
 * Sends requests through the router that build_backend_router makes and checks the answers of the
 * file routes, with fakes standing in for the chat model, the embedding model and its cache, the
 * configuration and the document extractor. Each test owns a Backend, fills in what the fakes
 * should answer, posts a body with call, then compares the response with what the fakes recorded.
 * The ServerState behind the router is in Server mode, so no folder is watched or synchronised.
 * Tests that check log lines must create their Capture before sending the request.
 */
#include <map>

#include <gtest/gtest.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "fake_profile_sync.hpp"
#include "server/router.hpp"
#include "test_support/backend_env.hpp"

namespace http = common::http;
using common::log::Level;
using http::Json;

namespace {

// Built once on first use and alive until the program ends, so the models' config callback can
// return a reference to it. The two overrides give limits that short test data can cross: a model
// name of 19 characters is over 10, and a similarity near 0.1 is under 0.5.
const conf::BackendConfig& test_config() {
    static const conf::BackendConfig config = [] {
        auto env = test_support::valid_backend_env();
        env["MAX_FILE_NAME_LENGTH"] = "10";
        env["EMBEDDING_THRESHOLD"] = "0.5";
        // Settings are looked up in the map and not in the process environment, so the tests do
        // not depend on the machine; a name absent from the map counts as unset.
        return *conf::BackendConfig::from_env([&](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        });
    }();
    return config;
}

// Stands in for the document extractor: it returns a preset answer and records what the parse
// route handed over. Backend shares it with the router through a shared_ptr, so a test can change
// answer between two requests.
class FakeText : public server::DocumentText {
  public:
    std::vector<std::string> calls;
    tl::expected<std::string, std::string> answer = std::string("document text");
    // Extraction must stay off the I/O threads.
    bool on_blocking_pool = true;

    tl::expected<std::string, std::string> dispatch_document(std::span<const std::uint8_t> bytes,
                                                             std::string_view extension) override {
        // Once a call arrives on another thread the flag stays false for good. It is also true
        // when no call was made, so a test has to check calls as well.
        on_blocking_pool = on_blocking_pool && common::on_blocking_thread();
        // Extension and content are joined by one space: the bytes "%PDF-1" uploaded as report.PDF
        // are recorded as "PDF %PDF-1".
        calls.push_back(std::string(extension) + " " + std::string(bytes.begin(), bytes.end()));
        return answer;
    }
    // Adds nothing to calls, so an entry there always comes from dispatch_document.
    tl::expected<std::string, std::string> parse_document_from_path(std::string_view) override {
        return answer;
    }
};

// Holds the router together with the fakes behind it. The chat and embed callbacks capture this,
// so a Backend must stay where it was constructed; the callbacks of a copy would still use the
// maps of the original.
struct Backend {
    std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
    // Chat answers by user prompt; a missing one fails the call.
    std::map<std::string, std::string> answers;
    // Every prompt in the order it was sent, including those whose call then failed.
    std::vector<std::string> prompts;
    // Embeddings keyed by the exact text that is embedded, such as "a: x" for a file named a with
    // content x.
    std::map<std::string, std::vector<float>> vectors;
    http::Router router;

    Backend() {
        server::FileModels models;
        models.chat =
            [this](
                server::ChatQuery query) -> boost::asio::awaitable<tl::expected<std::string, std::string>> {
            // Index 1 holds the user's prompt, the part that varies with the file content and by
            // which answers is keyed.
            const std::string prompt = query.messages[1]["content"].get<std::string>();
            // Recorded before the lookup, so a prompt without an answer still shows that the model
            // was asked.
            prompts.push_back(prompt);
            auto it = answers.find(prompt);
            if (it == answers.end()) {
                co_return tl::unexpected(std::string("http error: connection refused"));
            }
            co_return it->second;
        };
        models.embeddings.lookup =
            [](std::string) -> boost::asio::awaitable<std::optional<std::vector<float>>> {
            // The cache always misses, so each vector a test sees comes from embed and nothing
            // carries over between requests.
            co_return std::nullopt;
        };
        models.embeddings.store = [](std::string, std::vector<float>) -> boost::asio::awaitable<void> {
            co_return;
        };
        models.embeddings.embed =
            [this](std::string t) -> boost::asio::awaitable<tl::expected<std::vector<float>, std::string>> {
            // A text without a vector throws std::out_of_range, so a change in how the texts are
            // put together cannot go unnoticed behind a default vector.
            co_return vectors.at(t);
        };
        models.config = []() -> const conf::BackendConfig& { return test_config(); };
        server::BackendDeps deps;
        deps.document_text = text;
        deps.file_models = models;
        router = server::build_backend_router({"//file", "//profile", 1}, deps);
        // The result can be dereferenced unchecked because create cannot fail in Server mode: it
        // returns before it would call the factory, which is why a factory for a null sync is
        // enough.
        router.with_state(*server::ServerState::create(conf::ServerMode::Server, false,
                                                       server::testing::factory_for(nullptr)));
    }

    // Runs one POST to completion on the calling thread and returns the response. For uploads the
    // type must also carry the boundary, which multipart fixes as B.
    http::Response call(std::string_view path, std::string body,
                        std::string type = "application/json") const {
        http::Request request = http::Request::from_target("POST", path);
        request.body = std::move(body);
        request.headers.set("Content-Type", std::move(type));
        return common::block_on(router.call(std::move(request)));
    }
};

// Throws std::bad_variant_access when the response holds something other than a plain string body.
std::string body_of(const http::Response& r) {
    return std::get<std::string>(r.body);
}

// Builds the key for answers from the same prompt head the server uses, so a reworded head does
// not break the lookups.
std::string prompt(const std::string& content) {
    return std::string(server::kRenamePromptHead) + content;
}

// Joins parts into a form body with the boundary B. Each part brings its own headers, blank line
// and content: the single part "x" gives "--B\r\nx\r\n--B--\r\n".
std::string multipart(const std::vector<std::string>& parts) {
    std::string body;
    for (const std::string& part : parts) {
        body += "--B\r\n" + part + "\r\n";
    }
    return body + "--B--\r\n";
}

}  // namespace

TEST(FileRoutes, RenameAnswersTheModelsName) {
    Backend backend;
    backend.answers[prompt("abc")] = "Title";
    // 19 characters against the configured limit of 10, so the answer below falls back to the old
    // name, a.pdf, and still succeeds.
    backend.answers[prompt("long")] = "A name far too long";
    const http::Response r = backend.call("//file/rename", R"({"old_name":"a.pdf","content":"abc"})");
    EXPECT_EQ(r.status, 200);
    const Json answer = Json::parse(body_of(r));
    EXPECT_EQ(answer["message"], "File renamed successfully");
    EXPECT_EQ(answer["data"]["new_name"], "Title");
    EXPECT_TRUE(answer["data"]["debug_info"].get<std::string>().ends_with("\nLLM_OUTPUT:\nTitle"));
    const Json too_long =
        Json::parse(body_of(backend.call("//file/rename", R"({"old_name":"a.pdf","content":"long"})")));
    EXPECT_EQ(too_long["data"]["new_name"], "a.pdf");
}

// No answer is registered, so the chat fake fails and its text becomes the message. The body is
// compared as a whole string, which also fixes the order of the keys.
TEST(FileRoutes, RenameFailureIsABadRequestEnvelope) {
    Backend backend;
    const http::Response r = backend.call("//file/rename", R"({"old_name":"a.pdf","content":"abc"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(
        body_of(r),
        R"({"success":false,"data":null,"message":"http error: connection refused","error":{"code":400,"message":"Bad Request"}})");
}

TEST(FileRoutes, BatchStopsAtTheFirstFailure) {
    Backend backend;
    backend.answers[prompt("one")] = "First";
    // An answer exists for the third file, so its absence from prompts shows that the batch
    // stopped at the second and not that the model had nothing to say.
    backend.answers[prompt("three")] = "Third";
    common::log::Capture capture;
    const http::Response r = backend.call(
        "//file/batch-rename",
        R"({"files":[{"old_name":"1","content":"one"},{"old_name":"2","content":"two"},{"old_name":"3","content":"three"}]})");
    // The same model failure gives 500 here but 400 from the single rename.
    EXPECT_EQ(r.status, 500);
    const Json answer = Json::parse(body_of(r));
    EXPECT_EQ(answer["data"], nullptr);
    EXPECT_EQ(answer["error"]["code"], 500);
    EXPECT_EQ(backend.prompts, (std::vector<std::string>{prompt("one"), prompt("two")}));
    EXPECT_TRUE(
        capture.contains(Level::error, "server::routers::file::rename",
                         "[batch_rename_files] Error renaming file '2': RespError { status_code: 500, error: "
                         "\"http error: connection refused\" }"));
    // An empty batch is a success with an empty array, unlike the null data of a failed one.
    const Json empty = Json::parse(body_of(backend.call("//file/batch-rename", R"({"files":[]})")));
    EXPECT_EQ(empty["data"], Json::array());
    EXPECT_EQ(empty["message"], "Files renamed successfully");
}

TEST(FileRoutes, JsonRoutesRefuseBodiesInPlainText) {
    Backend backend;
    struct Case {
        std::string path, body, type;
        std::uint16_t status;
        std::string start;
    };
    // One case for each stage of reading a body, in order: wrong content type (415), broken JSON
    // (400), and valid JSON of the wrong shape (422), which names the path to the missing field.
    const std::vector<Case> cases = {
        {"//file/rename", R"({"old_name":"a"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"//file/categorize", "{", "application/json", 400, "Failed to parse the request body as JSON"},
        {"//file/batch-rename", R"({"files":[{}]})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: files[0]: missing field `old_name`"},
    };
    for (const Case& c : cases) {
        const http::Response r = backend.call(c.path, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8") << c.path;
        EXPECT_TRUE(body_of(r).starts_with(c.start)) << body_of(r);
    }
    // All three requests were refused before any model was asked.
    EXPECT_TRUE(backend.prompts.empty());
}

TEST(FileRoutes, CategorizeAnswersEveryFile) {
    Backend backend;
    // The directory's vector lies almost along that of a: the cosine is about 0.995 for a and
    // about 0.0995 for b. With the threshold at 0.5, a goes to d and b to "other", with index -1.
    backend.vectors = {{"a: x", {1, 0}}, {"b: y", {0, 1}}, {"Directory: d\nFile: f - x", {1, 0.1F}}};
    const http::Response r = backend.call(
        "//file/categorize",
        R"({"files":[{"name":"a","content":"x"},{"name":"b","content":"y"}],"directories":[{"name":"d","files":[{"name":"f","content":"x"}]}]})");
    EXPECT_EQ(r.status, 200);
    const Json answer = Json::parse(body_of(r));
    EXPECT_EQ(answer["message"], "Files categorized successfully");
    EXPECT_EQ(answer["data"][0]["categorization_results"]["name"], "d");
    EXPECT_EQ(answer["data"][1]["categorization_results"]["name"], "other");
    EXPECT_EQ(answer["data"][1]["categorization_results"]["index"], -1);
}

TEST(FileRoutes, ParseReadsTheFirstFilePart) {
    Backend backend;
    common::log::Capture capture;
    // Three parts check the choice: an unknown field is skipped with a warning, the first "file"
    // part is used, and the last one is not read. That last part has no file name, which would be
    // an error if it were reached.
    const std::string form =
        multipart({"Content-Disposition: form-data; name=\"comment\"\r\n\r\nhi",
                   "Content-Disposition: form-data; name=\"file\"; filename=\"report.PDF\"\r\n"
                   "Content-Type: application/pdf\r\n\r\n%PDF-1",
                   "Content-Disposition: form-data; name=\"file\"\r\n\r\nignored"});
    const http::Response r = backend.call("//file/parse", form, "multipart/form-data; boundary=B");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(body_of(r))["data"], "document text");
    // The extension reaches the extractor in the case it was uploaded in, PDF and not pdf.
    EXPECT_EQ(backend.text->calls, std::vector<std::string>{"PDF %PDF-1"});
    EXPECT_TRUE(backend.text->on_blocking_pool);
    EXPECT_TRUE(
        capture.contains(Level::warn, "server::routers::file::parse", "Unexpected form field: comment"));
}

TEST(FileRoutes, ParseFailures) {
    Backend backend;
    struct Case {
        std::string body, type;
        std::uint16_t status;
        std::string message;
    };
    const std::string file =
        "Content-Disposition: form-data; name=\"file\"; filename=\"archive.tar.gz\"\r\n\r\nx";
    // In order: a file part without a file name, a nameless part that fails the request although a
    // good file follows, a field named File, which does not match the lower-case name and leaves
    // no file, and a body that ends without its closing boundary.
    const std::vector<Case> cases = {
        {multipart({"Content-Disposition: form-data; name=\"file\"\r\n\r\nx"}),
         "multipart/form-data; boundary=B", 500, "file name is required"},
        {multipart({"Content-Type: text/plain\r\n\r\nx", file}), "multipart/form-data; boundary=B", 500,
         "form key is required"},
        {multipart({"Content-Disposition: form-data; name=\"File\"; filename=\"a.pdf\"\r\n\r\nx"}),
         "multipart/form-data; boundary=B", 400, "empty file, or invalid file name"},
        {"--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\nx",
         "multipart/form-data; boundary=B", 500, "Error parsing `multipart/form-data` request"},
    };
    for (const Case& c : cases) {
        const http::Response r = backend.call("//file/parse", c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.message;
        const Json answer = Json::parse(body_of(r));
        EXPECT_EQ(answer["success"], false);
        EXPECT_EQ(answer["message"], c.message);
        EXPECT_EQ(answer["error"]["code"], c.status);
    }
    // None of the malformed forms got as far as the extractor.
    EXPECT_TRUE(backend.text->calls.empty());
    backend.text->answer = tl::unexpected(std::string("Unsupported file type: gz"));
    const http::Response refused =
        backend.call("//file/parse", multipart({file}), "multipart/form-data; boundary=B");
    EXPECT_EQ(refused.status, 400);
    // The extractor's own text, "Unsupported file type: gz", is replaced by a general message in
    // the answer.
    EXPECT_EQ(Json::parse(body_of(refused))["message"], "parse document failed");
    // Only the part after the last dot counts as the extension: archive.tar.gz gives gz.
    EXPECT_EQ(backend.text->calls, std::vector<std::string>{"gz x"});
    const http::Response json = backend.call("//file/parse", "{}", "application/json");
    EXPECT_EQ(json.status, 400);
    // A content type without a boundary is refused in plain text, not in the JSON envelope the
    // other failures use.
    EXPECT_EQ(body_of(json), "Invalid `boundary` for `multipart/form-data` request");
}

TEST(FileRoutes, DocumentsOfTheFileRoutes) {
    Backend backend;
    http::Request request = http::Request::from_target("GET", "/api-docs/openapi.json");
    const Json document = Json::parse(body_of(common::block_on(backend.router.call(std::move(request)))));
    const Json& cached = document["paths"]["//file/cached/categorize"]["post"];
    // The tag's spelling is part of the published document, so it is compared exactly as it
    // stands.
    EXPECT_EQ(cached["tags"], Json::array({"CategoorizeFileWithCache"}));
    EXPECT_EQ(cached["operationId"], "categorize_files");
    // Comparing lengths catches any added or lost character in the description without repeating
    // its text.
    EXPECT_EQ(document["paths"]["//file/rename"]["post"]["description"].get<std::string>().size(), 155U);
    EXPECT_EQ(document["paths"]["//file/batch-rename"]["post"]["description"].get<std::string>().size(),
              142U);
    const Json& parse = document["paths"]["//file/parse"]["post"];
    EXPECT_EQ(parse["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"],
              "#/components/schemas/UploadMultiPartReq");
    EXPECT_EQ(parse["responses"]["200"]["content"]["text/plain"]["schema"]["type"], "string");
}

TEST(FileRoutes, CachedCategorizeChecksItsRequest) {
    Backend backend;
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string message;
    };
    // The first case succeeds although its file does not exist, so only the target has to be
    // present on disk. "." does exist, and is refused for being relative.
    const std::vector<Case> cases = {
        {R"({"files":["/nowhere/a.txt"],"target":"/"})", 200, "Classify Success"},
        {R"({"files":[],"target":"/"})", 400, "param files can not be empty"},
        {R"({"files":["a.txt"],"target":"/no/such/target"})", 400, "target directory does not exist"},
        {R"({"files":["/a.txt"],"target":"."})", 400, "target directory must be an absolute path"},
    };
    for (const Case& c : cases) {
        const http::Response r = backend.call("//file/cached/categorize", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        const Json answer = Json::parse(body_of(r));
        EXPECT_EQ(answer["message"], c.message);
        if (c.status == 200) {
            EXPECT_EQ(answer["data"], Json::object());
        }
    }
    // Its body reader answers with the envelope, keys sorted.
    const http::Response refused = backend.call("//file/cached/categorize", "{}", "text/plain");
    EXPECT_EQ(refused.status, 415);
    EXPECT_TRUE(body_of(refused).starts_with(R"({"data":null,"error":{"code":415)")) << body_of(refused);
}
