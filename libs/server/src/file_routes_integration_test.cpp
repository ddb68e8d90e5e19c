// The /file routes run through tessary-route against the loopback OpenAI-compatible fake and a real
// llama-server with the tiny chat model.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "test_support/backend_env.hpp"
#include "test_support/llama_server.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/pdf.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using common::json::Json;
using test_support::OpenAiFake;
using test_support::Reply;

// The result of one run of tessary-route. When the run or its parsing fails, a default Answer
// comes back, whose status 0 matches no expected status.
struct Answer {
    int status = 0;
    std::optional<int> exit_code;
    std::string content_type;
    std::string body;
};

// Starts from a valid environment and overrides what these tests lean on; the threshold of 0.5,
// for one, decides when a file is put under "other". The limit on file names is not set here and
// comes from valid_backend_env(), though the rename test counts on 65 bytes being too long.
std::map<std::string, std::string> backend_env(const std::string& llm, const std::string& embedding) {
    auto env = test_support::valid_backend_env();
    env["LLM_ENDPOINT"] = llm;
    env["EMBEDDING_ENDPOINT"] = embedding;
    env["LLM_OUTPUT_MAX_TOKEN"] = "16";
    env["LLM_PROMPT_MAX_TOKEN"] = "512";
    env["MAX_UPLOAD_SIZE_MB"] = "1";
    env["EMBEDDING_THRESHOLD"] = "0.5";
    env["SERVER_MODE"] = "Server";
    env["TESSARY_LOG"] = "off";
    return env;
}

// One request through tessary-route: the status line, the Content-Type and the body it prints.
Answer route(const std::map<std::string, std::string>& env, const std::string& path, const std::string& body,
             const std::string& type = "application/json") {
    // The body is passed as a file because a command-line argument cannot carry the zero bytes of
    // a binary upload. tmp has to live until the process has ended.
    const test_support::TempDir tmp("tessary-route-body-");
    const auto file = tmp.write("body", body);
    common::process::Command command(TESSARY_ROUTE);
    command.args({"POST", path, "-H", "Content-Type: " + type, "-d", "@" + file.string()});
    // The environment is emptied first, so settings in the shell that runs the tests cannot change
    // the outcome. The test's own values are set last and so replace a PATH or HOME given before.
    command.env_clear().env("PATH", "/usr/bin:/bin");
    if (const char* home = std::getenv("HOME")) {
        command.env("HOME", home);
    }
    for (const auto& [name, value] : env) {
        command.env(name, value);
    }
    auto out = common::process::output(command);
    // ASSERT macros need a function that returns void, so the failure is recorded with EXPECT and
    // a default Answer is returned.
    EXPECT_TRUE(out) << "tessary-route did not run";
    if (!out) {
        return {};
    }
    Answer answer;
    answer.exit_code = out->status.code();
    const std::string& text = out->stdout_text;
    // The first blank line parts the head from the body. Blank lines further on belong to the body
    // and are kept.
    const std::size_t head_end = text.find("\n\n");
    EXPECT_NE(head_end, std::string::npos) << text << out->stderr_text;
    if (head_end == std::string::npos) {
        return {};
    }
    // Takes the three characters after the first space: a first line such as "HTTP/1.1 200 OK"
    // gives 200.
    answer.status = std::stoi(text.substr(text.find(' ') + 1, 3));
    // The search covers the whole output, so the position is compared with the end of the head;
    // otherwise the same words in a body could pass for the header.
    const std::size_t type_at = text.find("Content-Type: ");
    if (type_at != std::string::npos && type_at < head_end) {
        // 14 is the length of "Content-Type: "; the value runs from there to the end of its line.
        answer.content_type = text.substr(type_at + 14, text.find('\n', type_at) - type_at - 14);
    }
    answer.body = text.substr(head_end + 2);
    return answer;
}

// The added space ties path_end to the end of the path: "/embeddings" matches "POST /v1/embeddings
// HTTP/1.1" but not a longer path that merely contains it.
std::size_t count_requests(const OpenAiFake& fake, std::string_view path_end) {
    std::size_t count = 0;
    for (const auto& request : fake.raw_requests()) {
        const std::string line = request.request_line();
        if (line.find(std::string(path_end) + " ") != std::string::npos) {
            ++count;
        }
    }
    return count;
}


// Builds a form with a single part. The boundary is fixed to B, so the request's Content-Type has
// to say boundary=B, and the line ends have to be CRLF as multipart requires.
std::string form(const std::string& disposition, const std::string& content) {
    return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n--B--\r\n";
}

}  // namespace

TEST(FileRoutesOverTheFake, RenameAnswersTheModelsNameWithItsDebugText) {
    OpenAiFake fake;
    const auto env = backend_env(fake.url(), fake.url());
    const Answer answer = route(env, "//file/rename", R"({"old_name":"a.pdf","content":"abc"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json data = Json::parse(answer.body)["data"];
    EXPECT_EQ(data["new_name"], "fake answer");
    EXPECT_EQ(
        data["debug_info"],
        "LLM_INPUT:\n[{\"content\":\"你是一名标题生成专家。你的任务是为所提供的文本确定最合适的标题。\","
        "\"role\":\"system\"},{\"content\":\"命名模式：文章标题\\n文本：abc\",\"role\":\"user\"}]"
        "\nLLM_OUTPUT:\nfake answer");

    // One byte over the limit of 64, so the answer is dropped and the old name comes back with a
    // normal response.
    fake.answer_chat({Reply(200, OpenAiFake::completion_body(std::string(65, 'x')))});
    const Answer long_answer = route(env, "//file/rename", R"({"old_name":"a.pdf","content":"abc"})");
    EXPECT_EQ(Json::parse(long_answer.body)["data"]["new_name"], "a.pdf");
}

TEST(FileRoutesOverTheFake, BatchFailsAtTheSecondItemAndNeverSendsTheThird) {
    OpenAiFake fake;
    // The replies are used in order: the first item gets its name and the second meets a 400 from
    // the model. The count of two chat requests at the end shows that the third item was not sent.
    fake.answer_chat({Reply(200, OpenAiFake::completion_body("First")),
                      OpenAiFake::error_reply(400, "bad request", std::string("invalid_request_error"))});
    const Answer answer =
        route(backend_env(fake.url(), fake.url()), "//file/batch-rename",
              R"({"files":[{"old_name":"1","content":"one"},{"old_name":"2","content":"two"},)"
              R"({"old_name":"3","content":"three"}]})");
    EXPECT_EQ(answer.status, 500) << answer.body;
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(body["success"], false);
    // The name found for the first item is not handed out; a failed batch carries no partial
    // result.
    EXPECT_EQ(body["data"], nullptr);
    EXPECT_EQ(count_requests(fake, "/chat/completions"), 2U);
}

// An endpoint that takes the request and never answers frees the rename at its stall limit, with the text
// the user sees saying why.
TEST(FileRoutesOverTheFake, RenameOnAStuckEndpointFailsAtTheStallLimit) {
    OpenAiFake fake;
    // The reply is held back for 60 seconds, so a response within 5 seconds has to come from the
    // 2-second stall limit. The margin between 2 and 5 also covers starting the process.
    fake.answer_chat({Reply(200, OpenAiFake::completion_body("late")).after(60s)});
    auto env = backend_env(fake.url(), fake.url());
    env["MODEL_STALL_TIMEOUT_SECS"] = "2";
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = route(env, "//file/rename", R"({"old_name":"a.pdf","content":"abc"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(answer.status, 400) << answer.body;
    // The "2s" in the text follows the limit set above, so the two have to be changed together.
    EXPECT_EQ(Json::parse(answer.body)["message"],
              "http error: timed out: stalled: less than 16 bytes a second for 2s");
}

TEST(FileRoutesOverTheFake, CategorizeScoresAndEmbedsEachDirectoryOnce) {
    OpenAiFake fake;
    // One reply holds one vector, so a request uses up one entry of the list. The vectors have
    // length 1 and score by their dot product: a = (1, 0) gives 0, 0.8 and 0.8 against the three
    // directories, b = (0, 1) gives 1, 0.6 and 0.6, and c = (-1, 0) gives 0, -0.8 and -0.8.
    const auto vec = [](std::vector<float> v) {
        return Reply(200, OpenAiFake::embeddings_body({std::move(v)}));
    };
    // Requests in order: query of a, its three directories, query of b (directories cached), query of c.
    fake.answer_embeddings(
        {vec({1, 0}), vec({0, 1}), vec({0.8F, 0.6F}), vec({0.8F, 0.6F}), vec({0, 1}), vec({-1, 0})});
    const Answer answer = route(
        backend_env(fake.url(), fake.url()), "//file/categorize",
        R"({"files":[{"name":"a","content":"x"},{"name":"b","content":"y"},{"name":"c","content":"z"}],)"
        R"("directories":[{"name":"d0","files":[]},{"name":"d1","files":[]},{"name":"d2","files":[]}]})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json data = Json::parse(answer.body)["data"];
    ASSERT_EQ(data.size(), 3U);
    // a: d1 and d2 tie at 0.8, the earlier wins.
    EXPECT_EQ(data[0]["categorization_results"]["name"], "d1");
    EXPECT_EQ(data[0]["categorization_results"]["index"], 1);
    // b: d0 scores 1.
    EXPECT_EQ(data[1]["categorization_results"]["name"], "d0");
    EXPECT_EQ(data[1]["categorization_results"]["score"], 1.0);
    // c: nothing above 0, below the threshold.
    EXPECT_EQ(data[2]["categorization_results"]["name"], "other");
    // The index -1 goes with "other" and points at no directory from the request.
    EXPECT_EQ(data[2]["categorization_results"]["index"], -1);
    // Three files plus three directories. Embedding the directories again for each file would take
    // 3 + 3 * 3 = 12 requests.
    EXPECT_EQ(count_requests(fake, "/embeddings"), 6U);
}

TEST(FileRoutesOverTheFake, ParseAndRefusals) {
    OpenAiFake fake;
    const auto env = backend_env(fake.url(), fake.url());
    const std::string type = "multipart/form-data; boundary=B";
    // Long enough that the extraction keeps the PDF's own text rather than reading the page by OCR.
    const std::string line = "The quarterly report of the parse route lists every invoice of the year 2024";
    // The upper-case extension is deliberate input: the document has to be taken as a PDF all the
    // same.
    const Answer parsed =
        route(env, "//file/parse",
              form("name=\"file\"; filename=\"report.PDF\"", test_support::text_pdf(line + " " + line, 24)), type);
    ASSERT_EQ(parsed.status, 200) << parsed.body;
    EXPECT_NE(Json::parse(parsed.body)["data"].get<std::string>().find(line), std::string::npos)
        << parsed.body;

    // Two different refusals: a file part without a filename gives 500, while a form with no part
    // called "file" gives 400.
    const Answer unnamed = route(env, "//file/parse", form("name=\"file\"", "x"), type);
    EXPECT_EQ(unnamed.status, 500);
    EXPECT_EQ(Json::parse(unnamed.body)["message"], "file name is required");
    const Answer no_file = route(env, "//file/parse", form("name=\"other\"", "x"), type);
    EXPECT_EQ(no_file.status, 400);
    EXPECT_EQ(Json::parse(no_file.body)["message"], "empty file, or invalid file name");
    // The body lacks the fields that batch-rename and categorize require, yet the answer is 415,
    // so the content type is judged before the body. The refusal is plain text and not the JSON
    // envelope.
    for (const std::string path : {"//file/rename", "//file/batch-rename", "//file/categorize"}) {
        const Answer plain = route(env, path, R"({"old_name":"a"})", "text/plain");
        EXPECT_EQ(plain.status, 415) << path;
        EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
    }
    // Parsing needs no model and the refusals come before one would be asked.
    EXPECT_TRUE(fake.raw_requests().empty());
}

// Hostile uploads and paths: a clear envelope at once, and status 1 from tessary-route for a 5xx.
TEST(FileRoutesOverTheFake, HostileDocumentsAndFilesFailClearly) {
    OpenAiFake fake;
    const auto env = backend_env(fake.url(), fake.url());
    // Read in binary mode, since the stored form holds a ZIP package whose bytes must arrive
    // unchanged. Its boundary is XyZ, which the request has to repeat.
    std::ifstream in(std::filesystem::path(SERVER_TESTDATA) / "multipart_docx_zip_error.body",
                     std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Answer upload = route(env, "//file/parse", body, "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(upload.status, 400) << upload.body;
    EXPECT_EQ(Json::parse(upload.body)["message"], "parse document failed");
    EXPECT_EQ(upload.exit_code, 0);

    // Cuts the document out of the stored form, from "PK", the signature that opens a ZIP file, to
    // the line break before the closing boundary. The same bytes then go through a second route.
    const std::string docx = body.substr(body.find("PK"), body.rfind("\r\n--XyZ--") - body.find("PK"));
    Json bytes = Json::array();
    // Plain char may be signed, which would turn bytes above 127 into negative numbers in the JSON
    // array.
    for (unsigned char c : docx) {
        bytes.push_back(c);
    }
    const Answer content =
        route(env, "//file/file/extra", Json{{"filename", "a.docx"}, {"data", bytes}}.dump());
    // The document that the upload route refused with 400 gives 500 here, with the parser's own
    // reason in the message.
    EXPECT_EQ(content.status, 500) << content.body;
    EXPECT_EQ(Json::parse(content.body)["message"],
              "Parse error: Failed to parse DOCX: invalid ZIP package: unknown error");
    EXPECT_EQ(content.exit_code, 1);

    test_support::TempDir dir("server-");
    const auto fifo = dir / "x.pdf";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // request has to be refused by the kind of file, although the name ends in .pdf.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Answer by_path = route(env, "//file/file/extra", Json{{"file_path", fifo.string()}}.dump());
    EXPECT_EQ(by_path.status, 500) << by_path.body;
    EXPECT_EQ(Json::parse(by_path.body)["message"],
              "Parse error: Failed to read file: not a regular file: " + fifo.string());
    EXPECT_EQ(by_path.exit_code, 1);
}

TEST(FileRoutesOverLlamaServer, RenameRunsEndToEnd) {
    test_support::LlamaServer server("chat.gguf");
    ASSERT_TRUE(server.ready()) << "llama-server did not start: " << server.failure();
    auto env = backend_env(server.base(), server.base());
    // Greedy sampling keeps the tiny model's answer the same from run to run.
    env["TEMPERATURE"] = "0";
    const Answer answer = route(env, "//file/rename",
                                R"({"old_name":"invoice.pdf","content":"Invoice from ACME, March 2024."})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json data = Json::parse(answer.body)["data"];
    const std::string name = data["new_name"].get<std::string>();
    // The wording of so small a model cannot be foreseen, so both outcomes of the naming step
    // pass: the old name, or a non-empty name of at most 64 bytes.
    EXPECT_TRUE(name == "invoice.pdf" || (!name.empty() && name.size() <= 64)) << name;
    // Holds whichever name won, and shows that the request got as far as building the messages.
    EXPECT_TRUE(data["debug_info"].get<std::string>().starts_with("LLM_INPUT:\n[{\"content\":"));
}
