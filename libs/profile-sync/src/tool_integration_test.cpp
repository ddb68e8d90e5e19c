// The profile-sync developer program against real inotify and a loopback embedding endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "profile_sync/codec.hpp"
#include "test_support/backend_env.hpp"
#include "test_support/files.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/run_program.hpp"
#include "test_support/scripted_http_server.hpp"
#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Runs the profile-sync program as a child process and checks its printed lines, its exit code and
// the state files it leaves. Runs that have to be watched while they work go through ToolRun:
// `expect` gathers output in `seen` until a wanted text arrives, and `finish` stops the child and
// hands back the whole output. Runs that end by themselves go through `run_program`. Sorting and
// Refused lay out documents, state folder and environment, one with an endpoint that answers by
// topic, the other with one that refuses connections. Every test works in its own temporary
// folder, so none sees another's state.
struct ToolRun {
    std::optional<common::process::Child> child;
    std::optional<common::process::ReadPipe> out;
    // Output read so far, kept from the start of the run: `expect` searches all of it and `finish`
    // returns it with the rest added.
    std::string seen;

    ToolRun(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
            std::vector<std::string> args) {
        common::process::Command command(PROFILE_SYNC_TOOL);
        // With kill_on_drop, a test that returns early on a failed ASSERT does not leave the
        // program running.
        command.args(std::move(args))
            .current_dir(cwd)
            .set_stdout(common::process::Stdio::pipe())
            .kill_on_drop();
        // Nothing here reads stderr; as a pipe it could fill up and block the child.
        command.set_stderr(common::process::Stdio::null());
        for (const auto& [name, value] : env) {
            command.env(name, value);
        }
        auto spawned = common::process::spawn(command);
        EXPECT_TRUE(spawned.has_value());
        child = std::move(*spawned);
        out = child->take_stdout();
    }
    // Reads lines until one contains `text`; a run that goes quiet for 20 s has failed.
    bool expect(const std::string& text) {
        // The 20 s count from the call and are not renewed by new output, so a run that keeps
        // printing other lines fails too.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        // The search starts at the beginning of `seen`, so a text split over two reads is found,
        // and one that came with an earlier read returns true without polling.
        while (seen.find(text) == std::string::npos) {
            pollfd fd{out->fd(), POLLIN, 0};
            // Polling in steps of 200 ms brings the loop back to the time check even when the
            // child prints nothing.
            if (std::chrono::steady_clock::now() > limit || ::poll(&fd, 1, 200) < 0) {
                ADD_FAILURE() << "waited for \"" << text << "\" after:\n" << seen;
                return false;
            }
            // POLLHUP counts as readable: a child that has ended may have left output in the pipe,
            // and the read below tells that from the end. After a timeout `revents` is 0 and the
            // loop goes round again.
            if (!(fd.revents & (POLLIN | POLLHUP))) {
                continue;
            }
            auto next = out->read_some();
            // An empty read is the end of the output. Without this return a closed pipe would
            // report POLLHUP at once in each round and the loop would spin until the limit.
            if (!next || next->empty()) {
                ADD_FAILURE() << "output ended before \"" << text << "\" after:\n" << seen;
                return false;
            }
            seen += *next;
        }
        return true;
    }
    // Reads to the end before waiting: a child blocked on a full pipe could not exit, and the wait
    // would hang. Call it last, as it stops the program and uses up its output.
    std::string finish() {
        (void)child->kill(SIGTERM);  // ends the run; the wait below reaps it
        auto rest = out->read_to_end();
        (void)child->wait();
        return seen + (rest ? *rest : "");
    }
};

// Most changes wait for the report of the one before, so the monitor sees them one at a time and
// in a known order. The kinds are spelled as in SyncEventKind, such as CrateFile.
TEST(ProfileSyncTool, RunReportsWhatTheMonitorQueuesAndWatchesSavedFoldersAgain) {
    test_support::TempDir tmp;
    test_support::OpenAiFake fake;
    const auto dir = tmp.path() / "D";
    std::filesystem::create_directories(dir);
    // Lies beside the watched folder, so a file moved here leaves the watched tree.
    std::filesystem::create_directories(tmp.path() / "out");
    auto env = test_support::valid_backend_env();
    env["SERVER_MODE"] = "Local";
    env["EMBEDDING_ENDPOINT"] = fake.url();
    env["KEL_SERVICE_HOME"] = (tmp.path() / "state").string();
    env["TESSARY_LOG"] = "off";
    std::filesystem::create_directories(tmp.path() / "state");
    const std::string d = dir.string();
    {
        ToolRun run(env, tmp.path(), {"run", d});
        // The watch must stand before the first change, as inotify does not report what happened
        // earlier.
        ASSERT_TRUE(run.expect("watch: 200 Success monitor all directories\n"));
        // The temporary stream closes the file at the end of the statement, so it is complete
        // before the wait begins.
        std::ofstream(dir / "a.pdf") << "x";
        ASSERT_TRUE(run.expect("queued CrateFile " + d + "/a.pdf\n"));
        std::filesystem::create_directory(dir / "n");
        ASSERT_TRUE(run.expect("queued CrateDir " + d + "/n\n"));
        std::filesystem::rename(dir / "n", dir / "m");
        // The new path is printed first, then the former one.
        ASSERT_TRUE(run.expect("queued ModifyDirName " + d + "/m " + d + "/n\n"));
        // Written before b.pdf on purpose: once b.pdf is reported, x.txt has had its chance to be,
        // so its absence in the final output means it was passed over and is not just late.
        std::ofstream(dir / "x.txt") << "x";
        std::ofstream(dir / "b.pdf") << "x";
        ASSERT_TRUE(run.expect("queued CrateFile " + d + "/b.pdf\n"));
        // A move out of the watched tree has no arriving half there, so it is expected as a
        // removal.
        std::filesystem::rename(dir / "b.pdf", tmp.path() / "out" / "b.pdf");
        ASSERT_TRUE(run.expect("queued RemoveFile " + d + "/b.pdf\n"));
        const std::string all = run.finish();
        // The closing line shows that SIGTERM led to an orderly end with the state written, which
        // the checks below read.
        EXPECT_THAT(all, testing::EndsWith("saved\n"));
        EXPECT_THAT(all, testing::Not(HasSubstr("x.txt")));
    }
    auto folders =
        decode_folders(as_bytes(test_support::read_file(tmp.path() / "state" / "sync_folders.bin")));
    ASSERT_TRUE(folders.has_value());
    // The folder given on the command line is the whole list: neither its subfolder `m` nor `out`
    // is in it.
    EXPECT_EQ(folders->value, std::vector<std::filesystem::path>{dir});

    // No folder is given this time, so a report for c.pdf can come only from the folder list saved
    // by the first run.
    ToolRun again(env, tmp.path(), {"run"});
    std::this_thread::sleep_for(1500ms);  // the monitor task watches the saved folder first
    std::ofstream(dir / "c.pdf") << "x";
    ASSERT_TRUE(again.expect("queued CrateFile " + d + "/c.pdf\n"));
    EXPECT_THAT(again.finish(), testing::EndsWith("saved\n"));
}

TEST(ProfileSyncTool, EmbedDirsOfAnEmptyFolderPrintsOneItem) {
    test_support::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "empty");
    auto env = test_support::valid_backend_env();
    env["SERVER_MODE"] = "Local";
    env["KEL_SERVICE_HOME"] = (tmp.path() / "state").string();
    env["TESSARY_LOG"] = "off";
    test_support::ProgramRun program(PROFILE_SYNC_TOOL, {"embed-dirs", (tmp.path() / "empty").string()});
    program.env = env;
    program.cwd = tmp.path();
    auto result = test_support::run_program(program);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0);
    // The whole output is compared, so a second item or a stray line would fail as well. With no
    // folder to embed, both counts are 0.
    EXPECT_EQ(result->out, "{\"event\":\"classifyProcess\",\"data\":{\"src\":0,\"total\":0}}\n");
}

// A folder that cannot be read is skipped with one WARN line naming it, however often it is scanned. Root
// reads any folder, so a test run as root runs the program as nobody.
TEST(ProfileSyncTool, AFolderThatCannotBeReadIsSkippedWithOneWarning) {
    test_support::TempDir tmp;
    const auto watched = tmp.path() / "w";
    const auto locked = watched / "locked";
    std::filesystem::create_directories(locked);
    std::ofstream(watched / "a.pdf") << "x";
    // Lies behind the locked folder: its name must appear in neither stream, which the last check
    // of this test makes sure of.
    std::ofstream(locked / "b.pdf") << "x";
    // Made before the change of owner below, so that the program can write its state when it runs
    // as nobody.
    std::filesystem::create_directories(tmp.path() / "state");
    auto env = test_support::valid_backend_env();
    env["SERVER_MODE"] = "Local";
    env["KEL_SERVICE_HOME"] = (tmp.path() / "state").string();
    // Lets the expected WARN line through; the other tests switch the log off.
    env["TESSARY_LOG"] = "warn";
    // Two watch requests: two scans of the folder.
    test_support::ProgramRun program(PROFILE_SYNC_TOOL,
                                     {"run", "--seconds", "2", watched.string(), watched.string() + "/"});
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // The files have to belong to nobody, or that user could not write below the temporary
        // folder. `lchown` changes a symbolic link itself and not what it points to.
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
            ASSERT_EQ(::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << e.path();
        }
        // The iterator yields what is below the folder but not the folder itself, so that one is
        // changed separately.
        ASSERT_EQ(::chown(tmp.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        // setpriv takes its options first, then the program and its arguments, so the tool's path
        // goes in before the existing "run". The group is given by number because its name differs
        // between systems, and root's extra groups are dropped as they could still grant access.
        program.args.insert(program.args.begin(),
                            {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                             PROFILE_SYNC_TOOL});
        program.program = "/usr/bin/setpriv";
    }
    program.env = env;
    program.cwd = tmp.path();
    program.limit = 30s;
    ::chmod(locked.c_str(), 0);
    // The folder has mode 0 just for this call. Its rights come back before the first ASSERT,
    // which could otherwise leave the test with a folder that cannot be emptied on cleanup.
    auto result = test_support::run_program(program);
    ::chmod(locked.c_str(), 0700);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->err;
    const std::string warning = "Cannot read folder " + locked.string() + ", skipped: Permission denied";
    std::size_t seen = 0;
    // Counts the occurrences, since a substring match could not tell one warning from two.
    // Searching on from `at + 1` finds the next one.
    for (auto at = result->err.find(warning); at != std::string::npos;
         at = result->err.find(warning, at + 1)) {
        ++seen;
    }
    EXPECT_EQ(seen, 1U) << result->err;
    EXPECT_THAT(result->err, HasSubstr("WARN")) << result->err;
    EXPECT_THAT(result->out + result->err, testing::Not(HasSubstr("b.pdf")));
}

// Vectors by topic; a text that names "broken" cannot be embedded.
void answer_by_topic(test_support::OpenAiFake& fake) {
    fake.server().on("POST", ".*/embeddings", [](const test_support::RecordedRequest& request) {
        // Parsing without exceptions turns a malformed body into a value that is no object, so
        // `text` becomes empty. `dump` takes `input` as a string or as a list alike.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const std::string text = body.is_object() && body.contains("input") ? body["input"].dump() : "";
        // Tested before the topics, so a text naming both "broken" and a topic fails.
        if (text.find("broken") != std::string::npos) {
            return test_support::OpenAiFake::error_reply(500, "model crashed");
        }
        std::vector<float> vector = test_support::OpenAiFake::vector_for(text, 4);
        // Texts on one topic get the same vector, cosine 1, while the two topics are far apart:
        // (0.1 + 0.1) / 1.01, about 0.2. The match is case-sensitive, so the folder name
        // "invoices" does not count as the topic.
        if (text.find("Invoice") != std::string::npos) {
            vector = {1.0F, 0.1F, 0.0F, 0.0F};
        } else if (text.find("Recipe") != std::string::npos) {
            vector = {0.1F, 1.0F, 0.0F, 0.0F};
        }
        return test_support::Reply(200, test_support::OpenAiFake::embeddings_body({vector}));
    });
}

void copy_fixture(const char* fixture, const std::filesystem::path& to) {
    // Throws when the fixture is missing or `to` already exists, which fails the test at its
    // setup.
    std::filesystem::copy_file(std::filesystem::path(PROFILE_SYNC_FIXTURES) / fixture, to);
}

// A target of two topic folders with two documents each, and an inbox of one new document per topic, one
// that cannot be embedded and one that is gone. The program reads its configuration from a .env file in
// the folder it runs in, and nothing else of the environment but the log filter.
struct Sorting {
    // Declared before `target` and `inbox`, whose initializers use its path.
    test_support::TempDir tmp;
    test_support::OpenAiFake fake;
    std::filesystem::path target = tmp.path() / "target";
    std::filesystem::path inbox = tmp.path() / "inbox";

    explicit Sorting(const std::string& mode = "Local") {
        answer_by_topic(fake);
        std::filesystem::create_directories(target / "invoices");
        std::filesystem::create_directories(target / "recipes");
        std::filesystem::create_directories(inbox);
        std::filesystem::create_directories(tmp.path() / "state");
        copy_fixture("invoice-march.docx", target / "invoices" / "march.docx");
        copy_fixture("invoice-april.docx", target / "invoices" / "april.docx");
        copy_fixture("recipe-soup.docx", target / "recipes" / "soup.docx");
        copy_fixture("recipe-bread.docx", target / "recipes" / "bread.docx");
        copy_fixture("invoice-new.docx", inbox / "a.docx");
        copy_fixture("recipe-new.docx", inbox / "b.docx");
        // With its name as the text, the endpoint's handler finds "broken" and answers 500.
        std::ofstream(inbox / "broken.docx")
            << "broken document";  // unreadable as DOCX: its name is embedded
        auto env = test_support::valid_backend_env();
        env["SERVER_MODE"] = mode;
        env["EMBEDDING_ENDPOINT"] = fake.url();
        env["KEL_SERVICE_HOME"] = (tmp.path() / "state").string();
        // Closed at the end of the constructor, so the file is fully written before `run` can
        // start the program.
        std::ofstream dotenv(tmp.path() / ".env");
        for (const auto& [name, value] : env) {
            dotenv << name << "=" << value << "\n";
        }
    }
    std::string file(const char* name) const { return (inbox / name).string(); }
    std::string folder(const char* name) const { return (target / name).string(); }

    tl::expected<test_support::ProgramResult, std::string> run(std::vector<std::string> args) const {
        test_support::ProgramRun program(PROFILE_SYNC_TOOL, std::move(args));
        // Clears the inherited environment, so that variables of the calling shell cannot stand in
        // for the settings in .env.
        program.env_clear = true;
        program.env = {{"TESSARY_LOG", "off"}};
        program.cwd = tmp.path();
        program.limit = 120s;
        return test_support::run_program(program);
    }
};

// The status and the envelope of a `route` answer.
struct Answer {
    // Stays -1 when the program could not be run, a code the tests do not expect.
    int exit_code = -1;
    std::string status;
    nlohmann::json body;
};

Answer categorize(const Sorting& s, const nlohmann::json& request) {
    auto result = s.run({"route", "POST", "//file/cached/categorize", "-d", request.dump()});
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) {
        return {};
    }
    Answer answer;
    answer.exit_code = result->exit_code;
    // Without a line break `find` gives npos and the whole output becomes the status.
    answer.status = result->out.substr(0, result->out.find('\n'));
    // The body starts after the first blank line. For "HTTP/1.1 200 OK" followed directly by one,
    // `blank` is 15 and the body begins at 17. Without a blank line an empty text is parsed, which
    // gives a discarded value and no exception.
    const auto blank = result->out.find("\n\n");
    answer.body = nlohmann::json::parse(blank == std::string::npos ? "" : result->out.substr(blank + 2),
                                        nullptr, false);
    return answer;
}

TEST(ProfileSyncTool, CachedCategorizeSortsEachNewFileIntoItsTopicsFolder) {
    Sorting s;
    const Answer answer = categorize(
        s, {{"files", {s.file("a.docx"), s.file("b.docx"), s.file("broken.docx"), s.file("gone.docx")}},
            {"target", s.target.string()}});
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body["message"], "Classify Success") << answer.body.dump();
    // A list of pairs that start with a string becomes a JSON object. Three of the four files
    // appear: the one that cannot be embedded has an empty folder, and gone.docx is left out.
    EXPECT_EQ(answer.body["data"], (nlohmann::json{{s.file("a.docx"), s.folder("invoices")},
                                                   {s.file("b.docx"), s.folder("recipes")},
                                                   {s.file("broken.docx"), ""}}));
}

TEST(ProfileSyncTool, CachedCategorizeRefusalsAndServerMode) {
    const struct {
        const char* name;
        std::string mode;
        bool empty_files;
        // "none" names nothing in that folder; an empty string is sent as it is.
        std::string target;  // relative to the test's folder
        std::string status;
        std::string message;
        nlohmann::json data;
    } cases[] = {
        {"no files, also without a target", "Local", true, "none", "HTTP/1.1 400 Bad Request",
         "param files can not be empty", nullptr},
        {"a target that does not exist", "Local", false, "none", "HTTP/1.1 400 Bad Request",
         "target directory does not exist", nullptr},
        {"an empty target", "Local", false, "", "HTTP/1.1 400 Bad Request", "target directory does not exist",
         nullptr},
        {"a target that is a file cannot be listed", "Local", false, "inbox/a.docx",
         "HTTP/1.1 500 Internal Server Error", "IO error ", nullptr},
        {"Server mode answers nothing", "Server", false, "target", "HTTP/1.1 200 OK", "Classify Success",
         nlohmann::json::object()},
        {"Server mode still refuses an empty list", "Server", true, "target", "HTTP/1.1 400 Bad Request",
         "param files can not be empty", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode is written to .env by the constructor, so each case needs a setup of its own.
        Sorting s(c.mode);
        // Joining an empty target would give the temporary folder itself, which exists, and the
        // case would test something else.
        const std::string target = c.target.empty() ? "" : (s.tmp.path() / c.target).string();
        // The braces make a list with one element, not a plain string.
        const nlohmann::json files =
            c.empty_files ? nlohmann::json::array() : nlohmann::json{s.file("a.docx")};
        const Answer answer = categorize(s, {{"files", files}, {"target", target}});
        EXPECT_EQ(answer.status, c.status);
        // A 500 answer ends the program with 1; a 400 refusal still ends with 0.
        EXPECT_EQ(answer.exit_code, c.status.find(" 500 ") == std::string::npos ? 0 : 1);
        const std::string message = answer.body.value("message", "");
        // The system's wording follows "IO error ".
        EXPECT_EQ(message, c.message == "IO error " ? c.message + std::strerror(ENOTDIR) : c.message);
        EXPECT_EQ(answer.body["data"], c.data);
        // Success follows from the expected data: null for a refusal, while the empty object of
        // Server mode is not null and counts as success.
        EXPECT_EQ(answer.body["success"], c.data != nullptr);
    }
}

TEST(ProfileSyncTool, ClassifyPrintsTheRefreshThenOneItemPerExistingFile) {
    Sorting s;
    // gone.docx stands between two existing files, so the check below also shows that skipping it
    // neither stops the run nor leaves a line for it.
    auto result =
        s.run({"classify", s.target.string(), s.file("a.docx"), s.file("gone.docx"), s.file("b.docx")});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->out;
    std::vector<std::string> lines;
    std::istringstream out(result->out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    // Two classify lines and at least one progress line: fewer would make `lines.end() - 2` or
    // `progress.back()` invalid.
    ASSERT_GE(lines.size(), 3U) << result->out;
    const std::vector<std::string> classified(lines.end() - 2, lines.end());
    EXPECT_EQ(classified,
              (std::vector<std::string>{R"({"event":"classify","data":{"src":")" + s.file("a.docx") +
                                            R"(","target":")" + s.folder("invoices") + R"("}})",
                                        R"({"event":"classify","data":{"src":")" + s.file("b.docx") +
                                            R"(","target":")" + s.folder("recipes") + R"("}})"}));
    const std::vector<std::string> progress(lines.begin(), lines.end() - 2);
    // The total counts the two topic folders, not their four documents.
    EXPECT_EQ(progress.back(), R"({"event":"classifyProcess","data":{"src":2,"total":2}})");
    for (const auto& line : progress) {
        EXPECT_THAT(line, testing::StartsWith(R"({"event":"classifyProcess","data":{"src":)"));
        EXPECT_THAT(line, testing::EndsWith(R"(,"total":2}})"));
    }
}

// A target of one folder with one document, one new document beside it, and an embedding endpoint that
// refuses connections.
struct Refused {
    test_support::TempDir tmp;
    std::map<std::string, std::string> env = test_support::valid_backend_env();

    Refused() {
        std::filesystem::create_directories(tmp.path() / "target" / "invoices");
        std::filesystem::create_directories(tmp.path() / "state");
        copy_fixture("invoice-march.docx", tmp.path() / "target" / "invoices" / "march.docx");
        copy_fixture("invoice-new.docx", tmp.path() / "a.docx");
        env["SERVER_MODE"] = "Local";
        // Connections fail here before any reply, unlike the 500 that Sorting's endpoint sends for
        // a broken document.
        env["EMBEDDING_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(test_support::refused_port());
        env["KEL_SERVICE_HOME"] = (tmp.path() / "state").string();
        env["TESSARY_LOG"] = "off";
    }
};

TEST(ProfileSyncTool, ClassifyEmbedDirsAndRouteEndOnAStopSignalAndSave) {
    // The folder's refresh goes on for seconds, the route's wait for longer.
    Refused r;
    const auto& tmp = r.tmp;
    const auto& env = r.env;
    const std::string target = (tmp.path() / "target").string();
    const std::string file = (tmp.path() / "a.docx").string();
    const struct {
        std::vector<std::string> args;
        int signal;
    } cases[] = {
        {{"embed-dirs", target}, SIGINT},
        {{"classify", target, file}, SIGTERM},
        {{"route", "POST", "//file/cached/categorize", "-d",
          nlohmann::json{{"files", {file}}, {"target", target}}.dump()},
         SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Removed before each run, so that finding it afterwards proves this run saved it. On the
        // first round there is nothing to remove, which is no error.
        std::filesystem::remove(tmp.path() / "state" / "queue.bin");
        ToolRun run(env, tmp.path(), c.args);
        // A route prints no progress to wait for, so a fixed time lets it get to work before the
        // signal.
        if (c.args[0] == "route") {
            std::this_thread::sleep_for(1500ms);
        } else {
            // At 0 of 1 the refresh has begun and its folder is not done, so the signal arrives in
            // the middle of the work.
            ASSERT_TRUE(run.expect(R"({"event":"classifyProcess","data":{"src":0,"total":1}})"));
        }
        ASSERT_TRUE(run.child->kill(c.signal).has_value());
        auto ended = run.child->wait_for(5s);
        ASSERT_TRUE(ended.has_value() && ended->has_value()) << "still running after the signal";
        // The program ends by itself with a shell-style code: 130 for SIGINT (2) and 143 for
        // SIGTERM (15).
        EXPECT_EQ((*ended)->code(), 128 + c.signal);
        auto rest = run.out->read_to_end();
        // Nothing is printed for the request cut short, and the state is saved.
        EXPECT_THAT(rest ? *rest : "", testing::Not(HasSubstr("HTTP/1.1")));
        EXPECT_TRUE(std::filesystem::exists(tmp.path() / "state" / "queue.bin"));
    }
}

TEST(ProfileSyncTool, WhileTheEndpointRefusesTheFolderIsReportedAndTheFileTellsWhy) {
    Refused r;
    const auto& tmp = r.tmp;
    test_support::ProgramRun program(PROFILE_SYNC_TOOL, {"embed-dirs", (tmp.path() / "target").string()});
    program.env = r.env;
    program.cwd = tmp.path();
    auto lines_of = [](const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    };
    auto result = test_support::run_program(program);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0);
    auto lines = lines_of(result->out);
    ASSERT_GE(lines.size(), 2U) << result->out;
    // Just the start is compared, as the wording after "Embedding error " is left open. The
    // failure comes right before the last progress line.
    EXPECT_THAT(lines[lines.size() - 2], testing::StartsWith(R"({"event":"dirFailed","data":{"dir":")" +
                                                             (tmp.path() / "target" / "invoices").string() +
                                                             R"(","reason":"Embedding error )"));
    // A folder that failed still counts as handled, so the progress reaches 1 of 1 and the exit
    // code is 0.
    EXPECT_EQ(lines.back(), R"({"event":"classifyProcess","data":{"src":1,"total":1}})");

    // Environment and working folder stay, so this run starts with the state the first one left.
    program.args = {"classify", (tmp.path() / "target").string(), (tmp.path() / "a.docx").string()};
    result = test_support::run_program(program);
    ASSERT_TRUE(result.has_value()) << result.error();
    lines = lines_of(result->out);
    ASSERT_FALSE(lines.empty());
    // The file still gets its line, with an empty target and the reason beside it.
    EXPECT_THAT(lines.back(), testing::StartsWith(R"({"event":"classify","data":{"src":")" +
                                                  (tmp.path() / "a.docx").string() +
                                                  R"(","target":"","error":"Embedding error )"));
}

}  // namespace
}  // namespace profile_sync
