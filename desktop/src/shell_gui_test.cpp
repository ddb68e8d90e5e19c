// The real program under Xvfb with both tiny models selected: start-up order, the two llama-server
// children, the ordered shutdown on SIGINT and on a window close, and the ending of an older instance.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/openai_fake.hpp"
#include "test_support/pdf.hpp"
#include "test_support/telemetry_fake.hpp"
#include "test_support/temp_dir.hpp"
// Last: it brings Xlib.
#include "gui_support.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// These names serve both for the copied model files and for the written selection. They must
// agree, because a chosen file is matched with the installed ones by its name.
constexpr std::string_view kEmbeddingFile = "bge-m3-Q4_0.gguf";
constexpr std::string_view kRenameFile = "scrivel-20250519-0.6B-dpo_Q4_0.gguf";

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of zero. A file that cannot be opened gives an empty string, which process_gone
// takes as a sign that the process has ended.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "GET /health" on 127.0.0.1:port; the status line's code, 0 when nothing answers.
int health(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int code = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[64] = {};
        // In "HTTP/1.1 200 OK" the code stands at positions 9 to 11, so more than 12 bytes must
        // have arrived before it is read. The read leaves the last byte of the buffer zero, which
        // ends the text for atoi.
        if (::read(fd, buffer, sizeof buffer - 1) > 12) {
            code = std::atoi(buffer + 9);
        }
    }
    ::close(fd);
    return code;
}

// A stat line looks like "42 (llama-server) S 1 ...". The name in parentheses may itself hold
// spaces or a parenthesis, so the search runs from the right, and the state letter stands two
// characters further. Z is a zombie: it runs no more code and merely waits to be collected by its
// parent, so it counts as gone.
bool process_gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

struct Server {
    pid_t pid = 0;
    std::vector<std::string> argv;
    std::string cwd;
};

// The llama-server children of `parent`.
std::vector<Server> servers_of(pid_t parent) {
    std::vector<Server> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process directories in /proc have names made of digits; others, such as "self" and
        // "sys", are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        // A process can end between the listing and this read. Its text is then empty and it is
        // skipped.
        if (close == std::string::npos) {
            continue;
        }
        // After the name come the state and the parent's process id, for example "S 1234".
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state == "Z") {
            continue;
        }
        std::error_code ec;
        // The link to the executable is compared, not the process name. A prefix is enough because
        // Linux adds " (deleted)" to the link once the file is removed. A link that cannot be read
        // gives an empty path, which does not match.
        if (!fs::read_symlink(entry.path() / "exe", ec).filename().string().starts_with("llama-server")) {
            continue;
        }
        Server server{
            static_cast<pid_t>(std::stol(name)), {}, fs::read_symlink(entry.path() / "cwd", ec).string()};
        std::istringstream cmdline(read_file(entry.path() / "cmdline"));
        std::string word;
        // The arguments in cmdline are separated by zero bytes, so splitting there keeps an
        // argument with spaces in one piece.
        while (std::getline(cmdline, word, '\0')) {
            server.argv.push_back(word);
        }
        found.push_back(std::move(server));
    }
    return found;
}

// One started program with its own HOME, service home and data directories.
class Instance {
  public:
    Instance(const test_support::TelemetryFake& telemetry, bool local_models,
             std::map<std::string, std::string> extra_env = {})
        : dir_("tessary-shell-gui-") {
        const auto service = home() / ".tessary";
        if (local_models) {
            const fs::path models = TESSARY_TINY_MODELS_DIR;
            fs::create_directories(service / "models/embedding");
            fs::create_directories(service / "models/rename");
            fs::copy_file(models / "embedding.gguf", service / "models/embedding" / kEmbeddingFile);
            fs::copy_file(models / "chat.gguf", service / "models/rename" / kRenameFile);
            // Only name and role vary; hash and size need not fit the copied file, because a
            // stored choice is matched by name.
            const auto choice = [](std::string_view file, std::string_view role) {
                return "{\"type\": \"Local\", \"data\": {\"name\": \"" + std::string(file) +
                       "\", \"sha256\": \"\", \"size\": 0, \"type\": \"" + std::string(role) + "\"}}";
            };
            (void)dir_.write(".local/share/com.kvrn.tessary/selected_model.json",
                             "{\"selected_models\": {\"embedding\": " + choice(kEmbeddingFile, "Embedding") +
                                 ", \"rename\": " + choice(kRenameFile, "Rename") + "}}");
        }
        common::process::Command command(TESSARY_BINARY);
        // Every directory variable points below this instance's own temporary home, so two
        // instances in one test share no settings, models or cache.
        command.env("HOME", home().string())
            .env("XDG_DATA_HOME", (home() / ".local/share").string())
            .env("XDG_CONFIG_HOME", (home() / ".config").string())
            .env("XDG_CACHE_HOME", (home() / ".cache").string())
            .env("KEL_SERVICE_HOME", service.string())
            .env("KEL_CONFIG_PATH", (home() / ".kel_config").string())
            .env("PROFILE_CACHE_PATH", (home() / ".local/share/com.kvrn.tessary/profile_cache").string())
            .env("LLAMA_ARG_THREADS", "2")
            .env("NO_AT_BRIDGE", "1")
            .env("DBUS_SESSION_BUS_ADDRESS", "disabled:")
            .env("NO_COLOR", "1")
            .env("ROZEVODER_TELEMETRY_URL_PREFIX", telemetry.url_prefix())
            .current_dir(home())
            .set_stdin(common::process::Stdio::null())
            .set_stdout(common::process::Stdio::pipe())
            .set_stderr(common::process::Stdio::file(home() / "stderr.txt"))
            .kill_on_drop();
        // These come after the fixed variables, so that a value from the test has the last word.
        for (const auto& [name, value] : extra_env) {
            command.env(name, value);
        }
        auto child = common::process::spawn(command);
        // When the start fails, child_ and lines_ stay empty. Tests must check started() before
        // they use pid(), lines(), signal() or a wait, since those go straight to them.
        if (child) {
            child_.emplace(std::move(*child));
            lines_.emplace(*child_->take_stdout());
        }
    }
    ~Instance() {
        if (child_) {
            // The servers are looked up while the program is still their parent. Once it has
            // ended, Linux gives its children another parent and servers_of would no longer find
            // them, so a failed test could leave them running.
            for (const auto& server : servers_of(child_->pid())) {
                ::kill(server.pid, SIGKILL);
            }
            (void)child_->kill();
            (void)child_->wait();
        }
        lines_.reset();
    }

    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_->pid(); }
    fs::path home() const { return dir_.path(); }
    fs::path data() const { return home() / ".local/share/com.kvrn.tessary"; }
    testing::Lines& lines() { return *lines_; }
    bool signal(int number) { return child_->kill(number).has_value(); }
    // The exit code, -1 when it did not exit in time.
    int wait(std::chrono::milliseconds limit) {
        auto status = child_->wait_for(limit);
        if (!status || !*status) {
            return -1;
        }
        return (*status)->code().value_or(-1);
    }
    // The signal that ended it, 0 when it exited or did not end in time.
    int end_signal(std::chrono::milliseconds limit) {
        auto status = child_->wait_for(limit);
        if (!status || !*status) {
            return 0;
        }
        return (*status)->signal().value_or(0);
    }
    // Waits until the window shows, which is after the start-up task.
    std::string window() { return testing::window_of(pid()); }

    // A port of the environment file, from the endpoint line of `name`.
    int env_port(const std::string& name) {
        std::smatch m;
        const std::string text = read_file(data() / "env");
        if (!std::regex_search(text, m, std::regex(name + "=http://127\\.0\\.0\\.1:(\\d+)/v1"))) {
            return 0;
        }
        return std::stoi(m[1]);
    }

    // How many log lines are exactly "<target>: <message>" at their end, and the first one's index.
    std::pair<int, long> find(std::string_view target, std::string_view message) {
        const auto all = lines_->all();
        // The space in front makes the target count as a whole: looking for "tessary" does not hit
        // a line whose target merely ends in it.
        const std::string tail = " " + std::string(target) + ": " + std::string(message);
        int count = 0;
        long first = -1;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].ends_with(tail)) {
                // The count is compared before it goes up, so the index is set at the first hit
                // and then kept. With no hit the pair is {0, -1}.
                if (count++ == 0) {
                    first = static_cast<long>(i);
                }
            }
        }
        return {count, first};
    }

    // Every (target, message) once, in this order.
    void expect_once_in_order(const std::vector<std::pair<std::string, std::string>>& expected) {
        long previous = -1;
        for (const auto& [target, message] : expected) {
            const auto [count, at] = find(target, message);
            EXPECT_EQ(count, 1) << target << ": " << message;
            // Other lines may stand between the expected ones. A line that is absent has index -1
            // and fails here as well; `previous` then falls back to -1, so the next line is not
            // reported as out of order because of it.
            EXPECT_GT(at, previous) << target << ": " << message << " is out of order";
            previous = at;
        }
    }

  private:
    // Declared first and so destroyed last: the directory stays until the reader and the child,
    // whose files lie in it, are gone.
    test_support::TempDir dir_;
    std::optional<common::process::Child> child_;
    std::optional<testing::Lines> lines_;
};

// The start order the program must keep: tools, then the selection, then the application state,
// and the two servers last, embedding before rename. The servers need the selection to know which
// files to load.
const std::vector<std::pair<std::string, std::string>> kStartLines = {
    {"tessary_lib::state", "init lexmora tools"},
    {"tessary_lib::state", "init selected models"},
    {"tessary_lib::state", "init selected done"},
    {"tessary_lib::state", "load app state"},
    {"tessary_lib::state", "run profile-sync"},
    {"tessary_lib::state", "try to start llamacpp at start"},
    {"tessary_lib::llama", "will switch or start embedding model"},
    {"tessary_lib::llama", "will switch or start rename model"},
};

// The shutdown order: the services stop first, then cache, selection and settings are saved, and
// the servers are ended after that. "Shutdown completed" comes last, so its absence tells that a
// shutdown was cut short.
const std::vector<std::pair<std::string, std::string>> kShutdownLines = {
    {"tessary", "Stopping services..."},
    {"tessary", "Stopping service-manager"},
    {"service_manager::api::state", "Shutdown All Services"},
    {"tessary", "Stopping save tessary cache"},
    {"tessary", "Stopping save selected models"},
    {"tessary", "Stopping save app config"},
    {"tessary", "Stopping llama"},
    {"tessary_lib::llama", "will kill all llama"},
    {"tessary", "Shutdown completed"},
};

class ShellGui : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run"; }

    // Starts an instance with both models and checks its two servers; answers them.
    std::vector<Server> start_with_models(Instance& app) {
        EXPECT_TRUE(app.started());
        EXPECT_FALSE(app.window().empty());
        std::vector<Server> servers;
        EXPECT_TRUE(app.lines().wait_for_end(" tessary: start send app open event", 30s));
        // The servers come from the start-up task, which runs beside the one that sends the app-open event:
        // on a loaded machine they may start after it.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        // The list is refreshed in the condition itself. After the limit the loop ends with
        // whatever was found, so the tests check the size before they rely on two servers.
        while ((servers = servers_of(app.pid())).size() < 2 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(50ms);
        }
        // The order in /proc says nothing about the role. The embedding server has 17 arguments
        // and the rename server 12, so with the longest first the embedding server is always at
        // index 0.
        std::sort(servers.begin(), servers.end(),
                  [](const Server& a, const Server& b) { return a.argv.size() > b.argv.size(); });
        return servers;
    }

    // Exits 0 with every shutdown line once, leaves no server, and keeps the selection.
    void expect_clean_exit(Instance& app, const std::vector<Server>& servers) {
        // Waiting for the exit comes first, because log lines and saved files are complete only
        // after it.
        EXPECT_EQ(app.wait(60s), 0);
        app.expect_once_in_order(kShutdownLines);
        // Asked once and without waiting: the servers must already be gone when the program exits,
        // not some time later.
        for (const auto& server : servers) {
            EXPECT_TRUE(process_gone(server.pid)) << "llama-server " << server.pid << " is left";
        }
        EXPECT_THAT(read_file(app.home() / ".kel_config"), HasSubstr("\"version\": \"0.0.1\""));
        // Both file names must survive the save at shutdown; a selection that had fallen back to
        // Online would hold neither.
        EXPECT_THAT(read_file(app.data() / "selected_model.json"), HasSubstr(std::string(kRenameFile)));
        EXPECT_THAT(read_file(app.data() / "selected_model.json"), HasSubstr(std::string(kEmbeddingFile)));
        EXPECT_THAT(read_file(app.data() / "config.json"), HasSubstr("\"app_config\""));
        for (const char* file : {"embedding.bin", "queue.bin", "sync_folders.bin"}) {
            EXPECT_TRUE(fs::exists(app.data() / "profile_cache" / file)) << file;
        }
    }

    test_support::TelemetryFake telemetry_;
};

TEST_F(ShellGui, BothServersStartInOrderAndSigintShutsDown) {
    Instance app(telemetry_, true);
    const auto servers = start_with_models(app);
    app.expect_once_in_order(kStartLines);
    // wait_for gives the rest of the line after "Ok(". Here that is a pair of quotes with nothing
    // between them, where NewInstanceEndsTheOlderOneOnly finds the process id of the older
    // program.
    EXPECT_EQ(app.lines().wait_for("Ok(", 1s), "\"\")") << "no older instance ran";

    // An ASSERT is needed, since the checks below index both entries.
    ASSERT_EQ(servers.size(), 2u);
    const std::string program = (fs::path(TESSARY_BINARY).parent_path() / "resources/llama-server").string();
    // The ports come from the environment file and are compared with the real command lines below,
    // so the file and the running servers must agree.
    const int embedding_port = app.env_port("LOCAL_EMBEDDING_ENDPOINT");
    const int rename_port = app.env_port("LOCAL_LLM_ENDPOINT");
    const auto models = app.home() / ".tessary/models";
    EXPECT_EQ(servers[0].argv,
              (std::vector<std::string>{program, "-m", (models / "embedding" / kEmbeddingFile).string(),
                                        "--host", "127.0.0.1", "--port", std::to_string(embedding_port),
                                        "--parallel", "4", "--no-webui", "--embeddings", "-c", "0", "-ub",
                                        "4096", "--device", "none"}));
    EXPECT_EQ(servers[1].argv,
              (std::vector<std::string>{program, "-m", (models / "rename" / kRenameFile).string(), "--host",
                                        "127.0.0.1", "--port", std::to_string(rename_port), "--parallel", "4",
                                        "--no-webui", "--device", "none"}));
    const auto libs = fs::path(TESSARY_BINARY).parent_path() / "libs/x86_64-linux";
    for (const auto& server : servers) {
        EXPECT_EQ(server.cwd, libs.string());
    }
    bool answered = false;
    // Allows 600 pauses of 50 ms, about 30 seconds, for the models to load. Both servers have to
    // answer 200 in the same round.
    for (int i = 0; i < 600 && !answered; ++i) {
        answered = health(embedding_port) == 200 && health(rename_port) == 200;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered) << "the servers do not answer /health";
    EXPECT_FALSE(read_file(app.data() / "logs/llama-cpp-embedding.log").empty());
    EXPECT_FALSE(read_file(app.data() / "logs/llama-cpp-rename.log").empty());

    ASSERT_TRUE(app.signal(SIGINT));
    ASSERT_TRUE(app.lines().wait_for_end(" tessary: Received Ctrl+C, shutting down...", 10s));
    expect_clean_exit(app, servers);
    // Compares positions in the log: the signal must be reported before the first service is
    // stopped.
    EXPECT_LT(app.find("tessary", "Received Ctrl+C, shutting down...").second,
              app.find("tessary", "Stopping services...").second);
}

TEST_F(ShellGui, WindowCloseShutsDown) {
    Instance app(telemetry_, true);
    const auto servers = start_with_models(app);
    ASSERT_EQ(servers.size(), 2u);
    ASSERT_TRUE(testing::send_close_request(app.window()));
    expect_clean_exit(app, servers);
    // A count of 0 shows that the close request led to the shutdown by its own way and not through
    // the signal handling.
    EXPECT_EQ(app.find("tessary", "Received Ctrl+C, shutting down...").first, 0);
}

TEST_F(ShellGui, SigintThenWindowCloseShutsDownOnce) {
    Instance app(telemetry_, true);
    const auto servers = start_with_models(app);
    ASSERT_EQ(servers.size(), 2u);
    // The window is looked up before the signal, because it may disappear as soon as the shutdown
    // begins.
    const auto window = app.window();
    ASSERT_TRUE(app.signal(SIGINT));
    // Sent without waiting for the first request to take effect, so the two overlap. The check
    // that each shutdown line appears once then proves that the second request did not start
    // another shutdown.
    ASSERT_TRUE(testing::send_close_request(window));
    expect_clean_exit(app, servers);
}

TEST_F(ShellGui, SecondInterruptEndsAtOnce) {
    Instance app(telemetry_, true);
    const auto servers = start_with_models(app);
    ASSERT_EQ(servers.size(), 2u);
    ASSERT_TRUE(app.signal(SIGINT));
    // The first signal must be seen to be handled before the second is sent. Two equal signals
    // that are pending together are merged into one, and the test would then see an ordinary
    // shutdown.
    ASSERT_TRUE(app.lines().wait_for_end(" tessary: Received Ctrl+C, shutting down...", 10s));
    ASSERT_TRUE(app.signal(SIGINT));
    // The program must die of the signal itself and not exit with a code, so end_signal is asked
    // here and not wait.
    EXPECT_EQ(app.end_signal(10s), SIGINT);
    EXPECT_EQ(app.find("tessary", "Shutdown completed").first, 0)
        << "the second interrupt waited for the shutdown";
}

// A closed terminal or a logout (SIGHUP) and a quit key (SIGQUIT) save the state as Ctrl+C does.
TEST_F(ShellGui, HangupAndQuitShutDownInOrder) {
    for (const int number : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(number));
        // Each signal ends the program, so each round needs a fresh instance with its own
        // directories.
        Instance app(telemetry_, true);
        const auto servers = start_with_models(app);
        ASSERT_EQ(servers.size(), 2u);
        ASSERT_TRUE(app.signal(number));
        // The message names Ctrl+C for these signals too; it is the same line as for SIGINT.
        ASSERT_TRUE(app.lines().wait_for_end(" tessary: Received Ctrl+C, shutting down...", 10s));
        expect_clean_exit(app, servers);
    }
}

TEST_F(ShellGui, KilledProgramTakesItsServersAlong) {
    Instance app(telemetry_, true);
    const auto servers = start_with_models(app);
    ASSERT_EQ(servers.size(), 2u);
    // SIGKILL cannot be caught, so none of the shutdown code runs. The servers can end only
    // through something that was arranged before the kill.
    ASSERT_TRUE(app.signal(SIGKILL));
    EXPECT_EQ(app.end_signal(10s), SIGKILL);
    // Uses the process ids collected before the kill, because the servers are no longer children
    // of the program. Their end may come a little later, so each one gets 200 rounds of 25 ms,
    // about 5 seconds.
    for (const auto& server : servers) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = process_gone(server.pid);
            std::this_thread::sleep_for(25ms);
        }
        EXPECT_TRUE(gone) << "llama-server " << server.pid << " outlived the killed program";
    }
}

TEST_F(ShellGui, UnwritableToolsDirectoryRegistersNeitherState) {
    test_support::TempDir dir("tessary-tools-");
    // A directory cannot be created below a regular file, whatever rights the user has, so this
    // fails even for root, where a directory without write permission would not.
    const auto blocker = dir.write("file", "not a directory");
    Instance app(telemetry_, true, {{"TOOL_BASE_DIR", (blocker / "tools").string()}});
    ASSERT_TRUE(app.started());
    ASSERT_FALSE(app.window().empty()) << "the window runs without the application state";
    EXPECT_TRUE(app.lines().wait_for_end(" tessary: start send app open event", 30s));
    ASSERT_TRUE(app.signal(SIGINT));
    EXPECT_EQ(app.wait(30s), 0);
    bool reported = false;
    for (const auto& line : app.lines().all()) {
        reported =
            reported || line.find(" tessary_lib::state: init lexmora tools error. ") != std::string::npos;
    }
    EXPECT_TRUE(reported);
    // Start-up must stop at the tools step. Here and below, a count of 0 shows that the later
    // steps were not reached and that their states had nothing to stop or save, while the settings
    // are still saved and the shutdown still completes.
    EXPECT_EQ(app.find("tessary_lib::state", "init selected models").first, 0);
    EXPECT_EQ(app.find("tessary", "Stopping services...").first, 0) << "AppState was registered";
    EXPECT_EQ(app.find("tessary", "Stopping save selected models").first, 0) << "ModelState was registered";
    EXPECT_EQ(app.find("tessary", "Stopping save app config").first, 1);
    EXPECT_EQ(app.find("tessary", "Shutdown completed").first, 1);
    EXPECT_TRUE(servers_of(app.pid()).empty());
}

TEST_F(ShellGui, ServerModeTouchesNoProfileSyncFile) {
    Instance app(telemetry_, false, {{"SERVER_MODE", "Server"}});
    ASSERT_TRUE(app.started());
    ASSERT_FALSE(app.window().empty());
    EXPECT_TRUE(app.lines().wait_for_end(" tessary: start send app open event", 30s));
    ASSERT_TRUE(app.signal(SIGINT));
    EXPECT_EQ(app.wait(30s), 0);
    // The first member of the pair is a count, not a position: the line must appear exactly once
    // for each of the five operations named in the message.
    EXPECT_EQ(app.find("server::state", "running at Server mode").first, 5)
        << "create, load, start, save, stop";
    EXPECT_EQ(app.find("server::state", "running at Local mode").first, 0);
    EXPECT_FALSE(fs::exists(app.data() / "profile_cache"));
    EXPECT_EQ(app.find("tessary", "Shutdown completed").first, 1);
}

TEST_F(ShellGui, NewInstanceEndsTheOlderOneOnly) {
    Instance older(telemetry_, true);
    const auto servers = start_with_models(older);
    ASSERT_EQ(servers.size(), 2u);
    common::process::Command sleeper("bash");
    // With exec -a, sleep runs under an argument zero that begins with the program's identifier. A
    // search by name alone would take it for an older instance and end it.
    sleeper.args({"-c", "exec -a com.kvrn.tessary-sleeper sleep 120"}).kill_on_drop();
    auto bystander = common::process::spawn(sleeper);
    ASSERT_TRUE(bystander);

    Instance newer(telemetry_, false);
    const auto ok = newer.lines().wait_for("Ok(", 30s);
    ASSERT_TRUE(ok);
    // The newer program names the process it ended, in quotes; the sleeper's id must not be there.
    EXPECT_EQ(*ok, "\"" + std::to_string(older.pid()) + "\")");
    for (const auto& server : servers) {
        // Checked without waiting: when the newer program prints its Ok line, the older one's
        // servers must already have ended.
        EXPECT_TRUE(process_gone(server.pid)) << "an older server outlived its instance";
    }
    // Code 0 and one "Shutdown completed" show that the older program went through its own
    // shutdown and was not simply killed.
    EXPECT_EQ(older.wait(5s), 0);
    EXPECT_EQ(older.find("tessary", "Shutdown completed").first, 1);
    EXPECT_TRUE(bystander->is_alive()) << "a process merely named after the program was ended";
    EXPECT_FALSE(newer.window().empty());
    ASSERT_TRUE(newer.signal(SIGINT));
    EXPECT_EQ(newer.wait(30s), 0);
}

TEST_F(ShellGui, TakenEmbeddingRangeGivesTwoDifferentPorts) {
    std::vector<int> taken;
    // Occupies the 300 ports from 20500 to 20799. A port that cannot be bound because some other
    // process holds it is just as unavailable, so its socket is closed and the loop goes on.
    for (int port = 20500; port <= 20799; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
            taken.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    Instance app(telemetry_, true);
    const auto servers = start_with_models(app);
    const int embedding_port = app.env_port("LOCAL_EMBEDDING_ENDPOINT");
    const int rename_port = app.env_port("LOCAL_LLM_ENDPOINT");
    // Two equal ports would leave one server unable to listen. Two absent entries, both 0, fail
    // here as well.
    EXPECT_NE(embedding_port, rename_port);
    bool answered = false;
    for (int i = 0; i < 600 && !answered; ++i) {
        answered = health(embedding_port) == 200 && health(rename_port) == 200;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered) << embedding_port << " " << rename_port;
    // The ports are held until both servers have been checked, so none of them could become free
    // while the program was choosing.
    for (int fd : taken) {
        ::close(fd);
    }
    ASSERT_TRUE(app.signal(SIGINT));
    EXPECT_EQ(app.wait(30s), 0);
}

// The page asks for a name while the chat endpoint holds the request and never answers; closing the window
// must not wait for the endpoint's time limits (minutes by default).
TEST_F(ShellGui, WindowClosedDuringARenameOnAStuckEndpointShutsDownAtOnce) {
    test_support::OpenAiFake llm;
    // The answer is due after 120 seconds, far beyond the 20 seconds the test waits for the exit,
    // so a shutdown that waits for it is certain to be noticed.
    llm.answer_chat(
        {test_support::Reply(200, test_support::OpenAiFake::completion_body("late")).after(120s)});
    test_support::TempDir docs("tessary-stuck-rename-");
    const auto pdf = docs.write(
        "report.pdf", test_support::text_pdf("Quarterly report on the water supply of the northern "
                                             "district, with the figures of every pumping station."));
    // The script waits until the page marks itself ready, because the command cannot be sent
    // before that. The empty catch keeps the rejection caused by the closing window from being
    // reported as unhandled.
    std::string driver = R"JS(
(async function () {
  const T = window.__TESSARY__;
  while (document.documentElement.dataset.ready !== "1") {
    await new Promise((r) => setTimeout(r, 100));
  }
  T.invoke("rename_and_classify", {source: ["@PDF@"], target: null, onlyClassify: false,
    renameTags: [{tag: "title", zhCn: false}], onEvent: new T.Channel()}).catch(() => {});
})();
)JS";
    // Replaces the five characters of @PDF@. The path lands inside a JavaScript string as it is,
    // so it must hold no quote or backslash.
    driver.replace(driver.find("@PDF@"), 5, pdf.string());
    const auto script = docs.write("driver.js", driver);
    // Started without local models, so the rename request goes to the fake endpoint named in
    // LLM_ENDPOINT.
    Instance app(telemetry_, false,
                 {{"LLM_ENDPOINT", llm.url() + "/v1"}, {"TESSARY_UI_TEST_SCRIPT", script.string()}});
    ASSERT_TRUE(app.started());
    const auto window = app.window();
    ASSERT_FALSE(window.empty());
    // The request must have reached the endpoint before the window is closed; otherwise the test
    // would merely close an idle program.
    ASSERT_TRUE(llm.wait_for_raw_requests(1, 60s)) << read_file(app.home() / "stderr.txt");
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::send_close_request(window));
    EXPECT_EQ(app.wait(20s), 0);
    // This is the real requirement. The 20 seconds above merely keep a hanging program from
    // blocking the test.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
    EXPECT_EQ(app.find("tessary", "Shutdown completed").first, 1);
}

}  // namespace
}  // namespace desktop
