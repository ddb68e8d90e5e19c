/*
 * Runs the command-line program as a whole and judges it by its output lines, exit code, log and
 * the files it leaves. A run takes command names, each followed by its JSON arguments, and
 * executes them in order in one process, so a later command can build on an earlier one. Channel
 * messages and results share one output, which is why line counts and positions are checked. Local
 * fakes take the place of the chat model, the issue service and telemetry. The last test calls the
 * rename of one document in process instead.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command/commands.hpp"
#include "common/async/runtime.hpp"
#include "invoke_support.hpp"
#include "test_support/files.hpp"
#include "test_support/issue_report_fake.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/pdf.hpp"

namespace {

namespace fs = std::filesystem;
using command::testing::InvokeFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds nothing to the fixture and gives these tests a suite name of their own.
class Invoke : public InvokeFixture {};

TEST_F(Invoke, ForwardedRequestsResolveWithTheBodyOrRejectWithTheBuildersText) {
    // The `err` output is attached to the expectation so that a failure shows the log of the child
    // process.
    const auto ok = invoke({"tessary", R"({"request":{"path":"/api/health","method":"GET","headers":{}}})"});
    EXPECT_EQ(ok.out, "{\"command\":\"tessary\",\"resolve\":\"ok\"}\n") << ok.err;
    EXPECT_EQ(ok.exit_code, 0);

    // A space is not allowed in a header name, so the request fails while it is being built. The
    // text shows up twice, as the rejection on standard output and as a log line on standard
    // error.
    const auto bad = invoke(
        {"tessary", R"({"request":{"path":"/api/health","method":"GET","headers":{"bad name":"x"}}})"});
    EXPECT_EQ(bad.out, "{\"command\":\"tessary\",\"reject\":\"invalid HTTP header name\"}\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_THAT(bad.err, HasSubstr("build service request error. invalid HTTP header name"));

    // Several commands in one process, one after the other; an unknown path and a wrong method reject
    // with the router's body.
    const auto several = invoke({"tessary", R"({"request":["/nowhere","GET",null,{}]})", "tessary",
                                 R"({"request":{"path":"/api/health","method":"get","headers":{}}})",
                                 "get_model", "{}", "Tessary", "{}"});
    // Four commands give four lines: a rejection does not stop the ones after it. The lower-case
    // "get" is turned down because the method's letter case is kept on the way to the router.
    ASSERT_EQ(several.lines.size(), 4u) << several.out;
    EXPECT_EQ(several.lines[0]["command"], "tessary");
    EXPECT_TRUE(several.lines[0].contains("reject"));
    EXPECT_TRUE(several.lines[1].contains("reject"));
    // Parsing a line sorts its keys, so this dump has "embedding" before "rename". It checks the
    // values but cannot show the order in which the program wrote them.
    EXPECT_EQ(
        several.lines[2].dump(),
        R"({"command":"get_model","resolve":{"embedding":{"type":"Online"},"rename":{"type":"Online"}}})");
    // The raw output is searched as well, because there "rename" comes first and that order is
    // part of what is tested.
    EXPECT_THAT(several.out,
                HasSubstr(R"("resolve":{"rename":{"type":"Online"},"embedding":{"type":"Online"}})"));
    // Command names are matched with their letter case, so "Tessary" is unknown.
    EXPECT_EQ(several.lines[3].dump(), R"({"command":"Tessary","reject":"command Tessary not found"})");
    // One success among the four does not help: a rejected command is enough to make the exit code
    // 1.
    EXPECT_EQ(several.exit_code, 1);
}

TEST_F(Invoke, BadUsageExitsWithTwoAndRunsNothing) {
    // The lists are no command, a command without its arguments, text that is not JSON, JSON that
    // is not an object, and an option without a command.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"tessary"}, {"tessary", "not json"}, {"tessary", "[1]"}, {"--wait-models"}}) {
        const auto run = invoke(args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
    }
    // Usage is checked before the application starts, so not even its data folder may appear.
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Invoke, ConfigurationIsReadAndReplaced) {
    const auto run = invoke(
        {"update_kel_config",
         R"({"newConfig":{"fly_mode":true,"user_id":"u-1","group":null,"channel":"c","app_version":"1.0.0"}})",
         "get_kel_config", "{}", "ui_event", R"({"event":"clicked","props":{"page":"home"}})"});
    // The second command must see what the first one stored, all within one process.
    ASSERT_EQ(run.lines.size(), 3u) << run.out << run.err;
    EXPECT_EQ(run.lines[0].dump(), R"({"command":"update_kel_config","resolve":null})");
    // Checked on the raw text, since parsing would sort the fields and hide their order; the null
    // group has to be written out and not left away.
    EXPECT_THAT(run.out,
                HasSubstr(R"({"command":"get_kel_config","resolve":{"fly_mode":true,"user_id":"u-1",)"
                          R"("group":null,"channel":"c","app_version":"1.0.0"}})"));
    EXPECT_EQ(run.lines[2].dump(), R"({"command":"ui_event","resolve":null})");
    // Fly mode: the interface's event never left.
    for (const auto& event : telemetry_.events()) {
        EXPECT_NE(event.value("event_name", ""), "clicked");
    }
    // The new configuration must also have reached the disk, not just the memory of this run.
    EXPECT_THAT(test_support::read_file(data() / "config.json"), HasSubstr("\"u-1\""));
}

TEST_F(Invoke, UsageEventsCarryTheInterfacesPropsWithTheVersion) {
    // The props are a plain text instead of an object, the case in which the program has to wrap
    // them before it can add the version.
    const auto run = invoke({"ui_event", R"({"event":"clicked","props":"text"})"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Without this flag the loop would pass when no event arrived at all.
    bool seen = false;
    for (const auto& event : telemetry_.events()) {
        if (event.value("event_name", "") == "clicked") {
            seen = true;
            // The text is put under "default_key", next to the version that the program adds.
            EXPECT_EQ(event["props"], (nlohmann::json{{"app_version", "1.2.20"}, {"default_key", "text"}}));
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(Invoke, FileCommandsAnswerTheFinalPathOrTheRefusal) {
    (void)dir_.write("docs/a.docx", "one");
    (void)dir_.write("docs/Quarterly  Q1.docx", "taken");
    // The three commands depend on each other. The first is refused and must leave "a.docx" in
    // place, the second renames that file to "Plan", and the third moves the result into a folder
    // that does not exist yet.
    const auto run = invoke(
        {"file_rename",
         nlohmann::json{{"src", (home() / "docs/a.docx").string()}, {"newName", "Quarterly: Q1?"}}.dump(),
         "file_rename",
         nlohmann::json{{"src", (home() / "docs/a.docx").string()}, {"newName", "Plan"}}.dump(), "mv_file",
         nlohmann::json{{"src", (home() / "docs/Plan.docx").string()},
                        {"target", (home() / "sorted").string()}}
             .dump()});
    ASSERT_EQ(run.lines.size(), 3u) << run.out;
    // The colon becomes a space, which together with the space behind it makes the two spaces in
    // the name; the file written above already holds it.
    EXPECT_EQ(run.lines[0]["reject"],
              "Path \"" + (home() / "docs/Quarterly  Q1.docx").string() + "\" exists");
    EXPECT_EQ(run.lines[1]["resolve"], (home() / "docs/Plan.docx").string());
    EXPECT_EQ(run.lines[2]["resolve"], (home() / "sorted/Plan.docx").string());
    EXPECT_EQ(test_support::read_file(home() / "sorted/Plan.docx"), "one");
    // The file that stood in the way keeps its own content.
    EXPECT_EQ(test_support::read_file(home() / "docs/Quarterly  Q1.docx"), "taken");
}

TEST_F(Invoke, MovesIntoAFolderThatIsNotAbsoluteAreRefusedAndTheFileStays) {
    const auto src = dir_.write("docs/a.pdf", "one");
    // Both targets are tried in one run; the first refusal must not keep the second command from
    // answering.
    const auto run = invoke({"mv_file", nlohmann::json{{"src", src.string()}, {"target", ""}}.dump(),
                             "mv_file", nlohmann::json{{"src", src.string()}, {"target", "rel/dir"}}.dump()});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    ASSERT_EQ(run.lines.size(), 2u) << run.out;
    EXPECT_EQ(run.lines[0]["reject"], "target folder must be an absolute path: ");
    EXPECT_EQ(run.lines[1]["reject"], "target folder must be an absolute path: rel/dir");
    // The source is still where it was after both refusals.
    EXPECT_EQ(test_support::read_file(src), "one");
    // The working directory of the run is the home folder: nothing may have landed there.
    EXPECT_FALSE(std::filesystem::exists(home() / "a.pdf"));
    EXPECT_FALSE(std::filesystem::exists(home() / "rel"));
}

// The fake chat model: answers after a delay that each document names, counting the requests in flight.
struct SlowChat {
    // Guards the fields below, because requests are answered on several threads at once. Whoever
    // reads them after the run takes it too.
    std::mutex mutex;
    // Requests that have arrived and are not answered yet: raised before the delay and lowered
    // after it.
    int in_flight = 0;
    // The highest value that the number of open requests has reached, compared later with the
    // limit of ten.
    int most = 0;
    std::vector<std::string> prompts;
    std::vector<int> finished;  // document numbers in the order their answers went out
    // The moment is kept beside the order, so that answers which went out almost together can be
    // left out of the comparison.
    std::map<int, std::chrono::steady_clock::time_point> finished_at;

    // The delay is 40 ms plus 30 ms for each step of (30 - number) % 10. Document 1 gives 9 steps
    // and waits 310 ms, document 9 gives 1 and waits 70 ms, and documents 0, 10 and 20 wait just
    // 40 ms.
    test_support::Reply answer(const test_support::RecordedRequest& request) {
        // The parser is told not to throw. A body that is not JSON gives a value that is no
        // object, and the prompt stays empty.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const std::string prompt = body.is_object() ? body["messages"][1].value("content", "") : "";
        std::smatch match;
        // A prompt without a document number counts as -1 and is still answered.
        const int number = std::regex_search(prompt, match, std::regex("document number (\\d+)"))
                               ? std::stoi(match[1].str())
                               : -1;
        {
            // The lock covers the counting alone and is released before the delay. If it were held
            // during the sleep, requests would be answered one at a time and the peak would stay
            // at 1.
            std::lock_guard lock(mutex);
            prompts.push_back(prompt);
            most = std::max(most, ++in_flight);
        }
        // Later documents answer sooner, so the completion order differs from the list order.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 30 * ((30 - number) % 10)));
        // Order and time are written under one lock, so the list and the time stamps agree with
        // each other.
        std::lock_guard lock(mutex);
        --in_flight;
        finished.push_back(number);
        finished_at[number] = std::chrono::steady_clock::now();
        // Document 7 is given its own present name, the case in which the rename has to report an
        // error.
        if (number == 7) {
            return test_support::Reply{200, test_support::OpenAiFake::completion_body("doc-7.docx")};
        }
        // The colon cannot stay in a file name; the expected events below have "Title  3" with two
        // spaces for "Title: 3".
        return test_support::Reply{
            200, test_support::OpenAiFake::completion_body("Title: " + std::to_string(number))};
    }
};

TEST_F(Invoke, RenameAndClassifyReportsEveryDocumentInCompletionOrderTenAtATime) {
    test_support::OpenAiFake llm;
    SlowChat chat;
    // The handler refers to the recorder, so the counts can be read here once the run is over.
    llm.server().on("POST", ".*/chat/completions",
                    [&](const test_support::RecordedRequest& request) { return chat.answer(request); });
    std::vector<std::string> sources;
    // 25 documents are more than two full rounds of ten, so the limit on parallel requests really
    // comes into play.
    for (int i = 0; i < 25; ++i) {
        const auto path = home() / "docs" / ("doc-" + std::to_string(i) + ".docx");
        fs::create_directories(path.parent_path());
        command::testing::write_docx(path, {"This is document number " + std::to_string(i) + "."});
        sources.push_back(path.string());
    }
    // The 26th source is refused for its relative path. It gets an event of its own but causes no
    // request to the model.
    sources.push_back("relative.docx");
    dir_.mkdir("flat");
    (void)dir_.write("flat/only-a-file.txt", "x");
    // "__CHANNEL__:1" names channel 1, and the messages of this command are expected to carry that
    // number.
    const nlohmann::json args = {{"source", sources},
                                 {"target", (home() / "flat").string()},
                                 {"onlyClassify", false},
                                 {"renameTags", nlohmann::json::array({{{"tag", "title"}, {"zhCn", false}}})},
                                 {"onEvent", "__CHANNEL__:1"}};
    // The environment points the program at the fake model; the length limit of 100 is far above
    // the names used here.
    const auto run =
        invoke({"rename_and_classify", args.dump()},
               {{"LLM_ENDPOINT", llm.url() + "/v1"}, {"LLM_API_KEY", "k"}, {"MAX_FILE_NAME_LENGTH", "100"}});
    // Just the last 4000 bytes of the log are shown on failure, where the reason is most likely to
    // be.
    ASSERT_EQ(run.exit_code, 0) << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
    // 26 rename events, 26 classify events and one result make 53 lines.
    ASSERT_EQ(run.lines.size(), 26u + 26u + 1u) << run.out;

    std::vector<int> reported;
    // The first 26 lines have to be rename events; classification starts after the last of them.
    for (std::size_t i = 0; i < 26; ++i) {
        const auto& line = run.lines[i];
        ASSERT_EQ(line["channel"], 1);
        const auto& event = line["message"];
        const std::string src = event["data"]["src"];
        if (src == "relative.docx") {
            // Compared as raw text, so that the order of the keys is checked along with the
            // values. The row is then left out of `reported`, which holds the documents that went
            // to the model.
            EXPECT_EQ(run.raw[i],
                      R"({"channel":1,"message":{"event":"renameError","data":{"src":"relative.docx",)"
                      R"("errMsg":"path relative.docx is not a absolute file path"}}})");
            continue;
        }
        // The stem "doc-12" without its first four characters is "12".
        const int number = std::stoi(fs::path(src).stem().string().substr(4));
        reported.push_back(number);
        if (number == 7) {
            // The general message stays the same for a failed name, and the reason is carried
            // separately in "detail".
            EXPECT_EQ(event["event"], "renameError");
            EXPECT_EQ(event["data"]["errMsg"], "Can Not Generate A New Name");
            EXPECT_EQ(event["data"]["detail"], "the model repeated the current name");
        } else {
            // Dumping the path as JSON adds the quotes and escapes that the program's own output
            // has.
            EXPECT_EQ(run.raw[i], "{\"channel\":1,\"message\":{\"event\":\"rename\",\"data\":{\"src\":" +
                                      nlohmann::json(src).dump() + ",\"target\":\"Title  " +
                                      std::to_string(number) + "\"}}}");
        }
    }
    {
        std::lock_guard lock(chat.mutex);
        // Completion order: an answer that went out clearly (100 ms) before another was reported first.
        ASSERT_EQ(reported.size(), chat.finished.size());
        // Builds 0 to 24, the order in which the documents were given. The events must differ from
        // it, or they would merely follow the list.
        std::vector<int> list_order(reported.size());
        std::iota(list_order.begin(), list_order.end(), 0);
        EXPECT_NE(reported, list_order);
        // Turns the list of reported documents around, from "who came at this place" to "at which
        // place did this one come".
        std::map<int, std::size_t> position;
        for (std::size_t i = 0; i < reported.size(); ++i) {
            position[reported[i]] = i;
        }
        for (const auto& [a, at_a] : chat.finished_at) {
            for (const auto& [b, at_b] : chat.finished_at) {
                // Answers less than 100 ms apart may overtake each other between the model and the
                // output, so no order is demanded of them.
                if (at_a + std::chrono::milliseconds(100) < at_b) {
                    EXPECT_LT(position[a], position[b]) << a << " before " << b;
                }
            }
        }
        // Ten is the hard upper limit. The lower bound of 5 proves that requests overlap, without
        // demanding a full ten on a slow machine.
        EXPECT_LE(chat.most, 10);
        EXPECT_GE(chat.most, 5);
        // One request for each of the 25 documents: none was repeated, and the relative path did
        // not reach the model.
        ASSERT_EQ(chat.prompts.size(), 25u);
        for (const auto& prompt : chat.prompts) {
            // The tag "title" with "zhCn" false selects the English wording "Article Title", while
            // the frame of the prompt around it is Chinese.
            EXPECT_TRUE(prompt.starts_with("命名模式：Article Title\n文本：")) << prompt;
        }
    }
    // No subfolder in the target: every source goes to the target itself, as given.
    for (std::size_t i = 0; i < 26; ++i) {
        EXPECT_EQ(run.raw[26 + i], "{\"channel\":1,\"message\":{\"event\":\"classify\",\"data\":{\"src\":" +
                                       nlohmann::json(sources[i]).dump() + ",\"target\":" +
                                       nlohmann::json((home() / "flat").string()).dump() + "}}}");
    }
    // The command resolves even though two of its documents had rename errors; such faults are
    // reported in their own rows.
    EXPECT_EQ(run.lines.back().dump(), R"({"command":"rename_and_classify","resolve":null})");
    // Nothing on disk changed.
    EXPECT_TRUE(fs::exists(home() / "docs/doc-0.docx"));
}

// A locked or damaged PDF is named from nothing: its row says why it cannot be read.
TEST_F(Invoke, ARenameRowOfAnUnreadablePdfShowsTheReason) {
    const std::string pdf = test_support::text_pdf("Quarterly report of the northern region");
    (void)dir_.write("plain.pdf", pdf);
    const auto locked = home() / "locked.pdf";
    // Makes an encrypted copy with a user password, so it cannot be opened without one. The test
    // needs this tool at the given path.
    const auto made = test_support::run_program({"/usr/bin/mutool",
                                                 {"clean", "-E", "aes-256", "-U", "secret", "-O", "owner",
                                                  (home() / "plain.pdf").string(), locked.string()}});
    // The result may be missing when the tool could not be started, so the message picks its error
    // output or the start error.
    ASSERT_TRUE(made.has_value() && made->exit_code == 0) << (made ? made->err : made.error());
    // The text is cut before the second object, which leaves a file that begins like a PDF but has
    // no pages to find.
    const auto damaged = home() / "damaged.pdf";
    (void)dir_.write("damaged.pdf", pdf.substr(0, pdf.find("2 0 obj")));
    dir_.mkdir("flat");
    const nlohmann::json args = {{"source", {locked.string(), damaged.string()}},
                                 {"target", (home() / "flat").string()},
                                 {"onlyClassify", false},
                                 {"renameTags", nlohmann::json::array({{{"tag", "title"}, {"zhCn", false}}})},
                                 {"onEvent", "__CHANNEL__:1"}};
    const auto run = invoke({"rename_and_classify", args.dump()});
    // Two unreadable documents do not make the command fail; the reasons are in the events.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, std::string> errors;
    for (const auto& line : run.lines) {
        // Classify events and the final result are passed over, and the rename errors are gathered
        // by source so that their order does not matter.
        if (line.contains("message") && line["message"]["event"] == "renameError") {
            errors[line["message"]["data"]["src"]] = line["message"]["data"]["errMsg"];
        }
    }
    // Comparing whole maps also fails if a source is missing or an unexpected one was reported.
    EXPECT_EQ(errors, (std::map<std::string, std::string>{
                          {locked.string(), "Parse error: password required"},
                          {damaged.string(), "Parse error: damaged PDF: no pages found"}}))
        << run.out;
}

TEST_F(Invoke, ClassifyRefusalsRejectAfterTheRenameEvents) {
    // Two subfolders give the classification something to choose from; a target without subfolders
    // would be handed back as it is, as in the test above.
    dir_.mkdir("target/a");
    dir_.mkdir("target/b");
    const auto doc = home() / "doc.docx";
    command::testing::write_docx(doc, {"text"});
    // With "onlyClassify" set and no tags no name is asked for, so no model has to be set up here.
    auto args = [&](const std::string& target) {
        return nlohmann::json{{"source", {doc.string()}},
                              {"target", target},
                              {"onlyClassify", true},
                              {"renameTags", nlohmann::json::array()},
                              {"onEvent", "__CHANNEL__:2"}}
            .dump();
    };
    const auto server = invoke(
        {"rename_and_classify", args((home() / "target").string()), "embedding_dirs",
         nlohmann::json{{"target", (home() / "target").string()}, {"onEvent", "__CHANNEL__:3"}}.dump()},
        {{"SERVER_MODE", "Server"}});
    // Two commands and two lines: neither sent a message on its channel before it was rejected.
    ASSERT_EQ(server.lines.size(), 2u) << server.out;
    EXPECT_EQ(server.lines[0]["reject"],
              "profile-sync error. Can not invoke find_best_dir_stream in server mode");
    EXPECT_EQ(server.lines[1]["reject"],
              "profile-sync error. Can not invoke find_best_dir_stream in server mode");

    // The first target does not exist and the second is empty.
    const auto missing =
        invoke({"rename_and_classify", args((home() / "nothing").string()), "rename_and_classify", args("")});
    ASSERT_EQ(missing.lines.size(), 2u) << missing.out;
    EXPECT_EQ(missing.lines[0]["reject"], (home() / "nothing").string() + " is not a directory");
    // The text starts with a space because the empty target is put in front of it.
    EXPECT_EQ(missing.lines[1]["reject"], " is not a directory");
}

TEST_F(Invoke, AnIssueReportUploadsCacheTraceAndDocumentInThisOrder) {
    test_support::OpenAiFake llm;
    // One answer is enough, since one document is renamed. The same words must turn up again in
    // the uploaded trace.
    llm.answer_chat({test_support::Reply{200, test_support::OpenAiFake::completion_body("Annual Report")}});
    test_support::IssueReportFake trace;
    const auto doc = home() / "docs/report.docx";
    fs::create_directories(doc.parent_path());
    command::testing::write_docx(doc, {"The annual report."});
    (void)dir_.write("profile_cache/embedding.bin", "cache bytes");
    // There is no "target" here, so the command stops after naming and sends no classify event.
    const nlohmann::json rename = {{"source", {doc.string()}},
                                   {"onlyClassify", false},
                                   {"renameTags", nlohmann::json::array()},
                                   {"onEvent", "__CHANNEL__:1"}};
    const nlohmann::json upload = {{"sourcePath", doc.string()},
                                   {"collection", "collection-1"},
                                   {"issueKind", "Both"},
                                   {"email", "someone@example.com"}};
    // The order matters: the rename leaves the naming exchange that the report sends, and the
    // upload names the collection created before it.
    const auto run = invoke({"rename_and_classify", rename.dump(), "create_collection",
                             R"({"issueKind":"Both"})", "upload_file", upload.dump()},
                            {{"LLM_ENDPOINT", llm.url() + "/v1"},
                             {"LLM_API_KEY", "k"},
                             {"PROFILE_CACHE_PATH", (home() / "profile_cache").string()},
                             {"KELTRACE_URL_PREFIX", trace.url_prefix()},
                             {"KELTRACE_TOKEN", "trace-token"}});
    // One rename event and three results. The results therefore start at the second line.
    ASSERT_EQ(run.lines.size(), 4u) << run.out
                                    << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
    EXPECT_EQ(run.lines[1].dump(), R"({"command":"rename_and_classify","resolve":null})");
    EXPECT_EQ(run.lines[2].dump(), R"({"command":"create_collection","resolve":"collection-1"})");
    EXPECT_EQ(run.lines[3].dump(), R"({"command":"upload_file","resolve":null})");
    ASSERT_EQ(trace.creations().size(), 1u);
    const auto created = nlohmann::json::parse(trace.creations()[0].body);
    EXPECT_EQ(created["title"], "Tessary Collection For RenameAndClassify");
    EXPECT_EQ(created["app_version"], "1.2.20");

    const auto uploads = trace.uploads();
    // The kind "Both" sends three files in a fixed order: the cache, the trace and the document.
    ASSERT_EQ(uploads.size(), 3u);
    std::vector<std::string> names;
    for (const auto& request : uploads) {
        // The part is tested first, because a missing one comes back as a null pointer and is used
        // right after.
        ASSERT_NE(request.part("file"), nullptr);
        names.push_back(request.part("file")->file_name);
    }
    EXPECT_EQ(names[0], "embedding.bin");
    // The file the save before the upload left (profile sync may have rewritten it).
    EXPECT_EQ(uploads[0].part("file")->content,
              test_support::read_file(home() / "profile_cache/embedding.bin"));
    // The trace has a random ending of six letters or digits, so it can be checked against a
    // pattern but not against a fixed name.
    EXPECT_TRUE(std::regex_match(names[1], std::regex("tracing_[A-Za-z0-9]{6}"))) << names[1];
    const std::string trace_text = uploads[1].part("file")->content;
    // The trace holds the input first and the model's answer last; the text between them is left
    // open.
    EXPECT_TRUE(trace_text.starts_with("LLM_INPUT:\n")) << trace_text;
    EXPECT_TRUE(trace_text.ends_with("\nLLM_OUTPUT:\nAnnual Report\n")) << trace_text;
    EXPECT_EQ(names[2], "report.docx");
    // The address goes out once, in a request of its own and not with the files.
    ASSERT_EQ(trace.email_updates().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(trace.email_updates()[0].body),
              (nlohmann::json{{"email", "someone@example.com"}}));
    // The trace is written to a file in the data folder for the upload and must be gone
    // afterwards.
    for (const auto& entry : fs::directory_iterator(data())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tracing_")) << entry.path();
    }
}

TEST_F(Invoke, AnIssueReportWithoutTheCacheFileSendsNothingMore) {
    test_support::IssueReportFake trace;
    const auto doc = dir_.write("doc.pdf", "%PDF");
    // The save before the upload cannot write below a regular file, so no cache file exists.
    const auto blocked = dir_.write("not-a-folder", "x") / "cache";
    const nlohmann::json upload = {
        {"sourcePath", doc.string()}, {"collection", "c-9"}, {"issueKind", "Classify"}, {"email", nullptr}};
    // The upload runs without a collection having been created in this run; its identifier is
    // taken from the arguments.
    const auto run = invoke({"upload_file", upload.dump()}, {{"PROFILE_CACHE_PATH", blocked.string()},
                                                             {"KELTRACE_URL_PREFIX", trace.url_prefix()},
                                                             {"KELTRACE_TOKEN", "trace-token"}});
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    // The system's reason stands at the end: a path that leads through a regular file gives "Not a
    // directory".
    EXPECT_EQ(run.lines[0]["reject"],
              "build multipart request error: " + (blocked / "embedding.bin").string() + ": Not a directory");
    // The cache is the first file to be sent, so its failure ends the report before the document
    // goes out.
    EXPECT_TRUE(trace.uploads().empty());
}

TEST_F(Invoke, AReportAfterARenameSendsTheDocumentUnderItsNewPathWithItsNamingExchange) {
    test_support::OpenAiFake llm;
    llm.answer_chat({test_support::Reply{200, test_support::OpenAiFake::completion_body("Annual Report")}});
    test_support::IssueReportFake trace;
    const auto doc = home() / "docs/scan.docx";
    fs::create_directories(doc.parent_path());
    command::testing::write_docx(doc, {"The annual report."});
    // The model's answer plus the source's extension; the wished name below already has ".docx",
    // which must not be doubled.
    const auto renamed = home() / "docs/Annual Report.docx";
    const nlohmann::json rename = {{"source", {doc.string()}},
                                   {"onlyClassify", false},
                                   {"renameTags", nlohmann::json::array()},
                                   {"onEvent", "__CHANNEL__:1"}};
    const nlohmann::json apply = {{"src", doc.string()}, {"newName", "Annual Report.docx"}};
    // The "email" field is left out altogether here, where the test before gave null; both mean
    // that there is none.
    const nlohmann::json upload = {
        {"sourcePath", renamed.string()}, {"collection", "collection-1"}, {"issueKind", "Rename"}};
    // The exchange is recorded under the old path by the first command, carried to the new path by
    // the second, and looked up there by the upload.
    const auto run = invoke({"rename_and_classify", rename.dump(), "file_rename", apply.dump(),
                             "create_collection", R"({"issueKind":"Rename"})", "upload_file", upload.dump()},
                            {{"LLM_ENDPOINT", llm.url() + "/v1"},
                             {"LLM_API_KEY", "k"},
                             {"KELTRACE_URL_PREFIX", trace.url_prefix()},
                             {"KELTRACE_TOKEN", "trace-token"}});
    // One event and four results, so the result of the rename is the third line and that of the
    // upload the fifth.
    ASSERT_EQ(run.lines.size(), 5u) << run.out;
    EXPECT_EQ(run.lines[2]["resolve"], renamed.string());
    EXPECT_EQ(run.lines[4].dump(), R"({"command":"upload_file","resolve":null})");
    const auto uploads = trace.uploads();
    // The kind "Rename" sends the trace and the document but no cache file.
    ASSERT_EQ(uploads.size(), 2u);
    ASSERT_NE(uploads[0].part("file"), nullptr);
    // The model was asked while the file still had its old name, so finding its answer here proves
    // that the exchange followed the rename.
    EXPECT_TRUE(uploads[0].part("file")->content.ends_with("\nLLM_OUTPUT:\nAnnual Report\n"));
    ASSERT_NE(uploads[1].part("file"), nullptr);
    EXPECT_EQ(uploads[1].part("file")->file_name, "Annual Report.docx");
    EXPECT_EQ(uploads[1].part("file")->content, test_support::read_file(renamed));
}

TEST_F(Invoke, AReportThatCannotBeSentSaysWhyAndSendsNothing) {
    test_support::IssueReportFake trace;
    const auto doc = dir_.write("doc.pdf", "%PDF");
    // This file is not created; it plays a document that was moved after the page last saw it.
    const auto gone = home() / "moved-away.pdf";
    const auto upload = [](const fs::path& path) {
        return nlohmann::json{{"sourcePath", path.string()}, {"collection", "c-1"}, {"issueKind", "Both"}}
            .dump();
    };
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> commands;
        std::vector<std::string> rejections;
    };
    // In the first case the token is missing, and both commands have to say so on their own. In
    // the second the settings are complete and the document is what is missing.
    const Case cases[] = {
        {{{"KELTRACE_URL_PREFIX", trace.url_prefix()}},
         {"create_collection", R"({"issueKind":"Both"})", "upload_file", upload(doc)},
         {"KELTRACE_TOKEN is not set", "KELTRACE_TOKEN is not set"}},
        {{{"KELTRACE_URL_PREFIX", trace.url_prefix()}, {"KELTRACE_TOKEN", "trace-token"}},
         {"upload_file", upload(gone)},
         {"Path \"" + gone.string() + "\" does not exist or you don't have access!"}},
    };
    for (const auto& c : cases) {
        const auto run = invoke(c.commands, c.env);
        ASSERT_EQ(run.lines.size(), c.rejections.size()) << run.out;
        for (std::size_t i = 0; i < c.rejections.size(); ++i) {
            EXPECT_EQ(run.lines[i]["reject"], c.rejections[i]);
        }
    }
    // Counts requests of every kind, so neither a collection nor a single upload may have been
    // started.
    EXPECT_EQ(trace.server().request_count(), 0u);
}

// Reads two bytes, the low one first; `at + 1` must lie inside the text. The casts keep a byte
// from 0x80 on from becoming negative and spoiling the other half. The bytes 0x21 and 0x00 give
// 33.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

TEST_F(Invoke, ExportedLogsAreDatedAtTheZipEpochWithMode0755) {
    const auto run = invoke({"export_logs", "{}"});
    ASSERT_EQ(run.lines.size(), 1u) << run.out << run.err;
    const fs::path archive = run.lines[0]["resolve"].get<std::string>();
    EXPECT_EQ(archive, home() / "Downloads/com.kvrn.tessary.zip");
    const std::string bytes = test_support::read_file(archive);
    std::size_t entries = 0;
    // Each entry of a ZIP archive has a header in the central directory that starts with these
    // four bytes. The search goes on behind the signature just found, so none is counted twice.
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
         at = bytes.find("PK\x01\x02", at + 4)) {
        ++entries;
        EXPECT_EQ(le16(bytes, at + 12), 0u);                          // time 00:00:00
        // A ZIP date has the years since 1980 from bit 9, the month from bit 5 and the day below,
        // so 1 January 1980 is 0 + 32 + 1 = 33.
        EXPECT_EQ(le16(bytes, at + 14), (0u << 9) | (1u << 5) | 1u);  // date 1980-01-01
        // Offset 40 is the upper half of the external attributes, which holds the Unix mode:
        // 0100000 for a regular file plus the permissions 0755.
        EXPECT_EQ(le16(bytes, at + 40), 0100755u);                    // Unix mode
    }
    // An archive without entries would pass the loop unchecked.
    EXPECT_GE(entries, 1u);  // the log file of this very run
}

// The rename of one document in process, with the model's answer given.
TEST(RenameOneFile, AnAnswerThatGivesNoNewNameSaysWhy) {
    test_support::TempDir dir;
    const std::string path = (dir / "paper.docx").string();
    command::testing::write_docx(path, {"A study of small language models on short documents."});
    server::NamingSettings settings;
    settings.prompt_max_tokens = 256;
    settings.output_max_tokens = 16;
    // The limit is low so that an answer of 21 characters goes over it by exactly one, while
    // "Small models study" fits with 18.
    settings.max_file_name_length = 20;
    // The second value is the expected reason; without one the answer has to be accepted as the
    // new name.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"paper.docx", "the model repeated the current name"},
        {" \n ", "the model gave nothing usable"},
        {std::string(21, 'x'), "the model gave a name too long (21 bytes, at most 20)"},
        {"Small models study", std::nullopt},
    };
    for (const auto& [answer, detail] : cases) {
        // The coroutine reads the answer from the closure and not from a copy in its own frame.
        // The closure therefore has to outlive the call, which it does, as it stays in `chat`
        // until the outcome is there.
        server::ChatCall chat =
            [answer](server::ChatQuery) -> boost::asio::awaitable<tl::expected<std::string, std::string>> {
            co_return answer;
        };
        // Drives the coroutine to its end on this thread, so the outcome is complete when the
        // checks begin.
        auto outcome = common::block_on(command::rename_one_file("t", path, true, chat, settings));
        EXPECT_EQ(outcome.detail, detail) << answer;
        if (detail) {
            // The message stays as it is; the reason comes beside it.
            EXPECT_EQ(outcome.new_name, tl::unexpected(std::string("Can Not Generate A New Name"))) << answer;
            // The reason has to survive the step from the outcome to the event that is sent to the
            // page.
            EXPECT_EQ(
                command::rename_error_event(path, outcome.new_name.error(), outcome.detail)["data"]["detail"],
                *detail);
        } else {
            EXPECT_EQ(outcome.new_name, answer);
        }
    }
}

}  // namespace
