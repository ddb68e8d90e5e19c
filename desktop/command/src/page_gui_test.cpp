/*
 * Works the program's real window through JavaScript and checks what the page shows, what lies on
 * disk and what reaches local fake servers. A test fills a PageSession's scratch home, then
 * start() launches the program with a driver script; the page's reports go to its standard output,
 * where step() waits for them and parses them. In the other direction a test writes a marker file
 * that the driver polls for. Models, stored choices, display and private copy have to be settled
 * before start(), and stop() ends the program before most of the final checks.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/http_client.hpp"
#include "common/process.hpp"
#include "invoke_support.hpp"
#include "test_support/files.hpp"
#include "test_support/issue_report_fake.hpp"
#include "test_support/openai_fake.hpp"
#include "test_support/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using ::testing::HasSubstr;

// The tiny test models are installed under these two names, and the stored choices, the drivers
// and the expected messages use them too. The third constant is relative to the session's home and
// has to agree with data().
constexpr std::string_view kEmbeddingFile = "bge-m3-Q4_0.gguf";
constexpr std::string_view kRenameFile = "scrivel-20250519-0.6B-dpo_Q4_0.gguf";
constexpr std::string_view kSelectedModels = ".local/share/com.kvrn.tessary/selected_model.json";

// What every driver has: the page is worked as a user would, fields filled and buttons clicked through DOM
// events, and each step is reported through the log as "E2E-<STEP> <json>".
constexpr std::string_view kPrelude = R"JS(
const T = window.__TESSARY__;
const $ = (id) => document.getElementById(id);
const log = (message) => T.invoke("plugin:log|log", { level: 3, message });
const report = (step, value) => log("E2E-" + step + " " + JSON.stringify(value === undefined ? null : value));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test, limit, what) {
  const end = Date.now() + limit;
  while (!test()) {
    if (Date.now() > end) { throw new Error("timed out waiting for " + what); }
    await sleep(100);
  }
}
function type(id, value) {
  const input = $(id);
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
function choose(id, value) {
  const select = $(id);
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}
async function marker(path) {
  while (!(await T.invoke("plugin:fs|exists", { path }))) { await sleep(200); }
}
// The documents added, the target set and Run pressed, each refused by the page for want of a model.
async function refusedTargetAndRun(source, count, target) {
  await addDocuments(source, count);
  type("target-path", target);
  $("set-target").click();
  await until(() => $("target-error").textContent, 20000, "the target");
  $("run").click();
  await until(() => $("run-state").textContent.startsWith("Nothing was done"), 20000, "the refusal");
}
function rows() {
  return [...$("results").tBodies[0].querySelectorAll("tr[data-src]")].map((tr) => ({
    src: tr.dataset.src,
    proposal: tr.querySelector(".proposal").textContent,
    renamed: tr.querySelector(".proposal").classList.contains("ok"),
    folderText: tr.querySelector(".folder").textContent,
    folder: tr.querySelector(".folder").title || "",
    sorted: tr.querySelector(".folder").classList.contains("ok"),
    ticked: tr.querySelector("input").checked,
    final: (tr.querySelector(".final .path") || { textContent: "" }).textContent,
    reason: (tr.querySelector(".final .reason") || { textContent: "" }).textContent,
    applied: tr.querySelector(".final").classList.contains("ok"),
  }));
}
async function addDocuments(folder, count) {
  await until(() => document.documentElement.dataset.ready === "1", 20000, "the page");
  type("doc-path", folder);
  $("add-path").click();
  await until(() => $("docs").children.length === count, 10000, "the documents");
  $("tags").querySelector('[data-tag="title"]').click();
}
async function runAndApply() {
  $("run").click();
  await until(() => $("apply").disabled, 2000, "Apply off during the run");
  const during = { applyDisabled: $("apply").disabled };
  await until(() => /^(Done|Sorting stopped)/.test($("run-state").textContent), 60000, "the proposals");
  const proposed = { runState: $("run-state").textContent, sortError: $("sort-error").textContent, rows: rows(),
    during };
  if (!$("apply").disabled) {
    $("apply").click();
    await until(() => $("run-state").textContent.startsWith("Applied."), 30000, "Apply");
  }
  const docs = [...$("docs").querySelectorAll("li span")].map((s) => s.textContent);
  $("results-title").scrollIntoView();
  return { proposed, rows: rows(), docs };
}
)JS";

// Fills placeholders such as @SOURCE@ in a script. The search goes on behind the inserted value,
// so a value that contains its own key is not replaced again and the loop ends; a key must not be
// empty. Keys are taken in map order, so a value holding a later key would still be changed.
// Values land inside quoted JavaScript strings without escaping, so they must hold no double
// quotes or backslashes.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Makes a one-page PDF through a page description that mutool turns into a document. Each line is
// written as a PDF string in parentheses, so the text must have no unbalanced parenthesis or
// backslash. Baselines start at 760 and fall by 20, so the second line sits at 740; nothing starts
// a new page, and about 38 lines fit.
void write_pdf(const fs::path& path, const std::vector<std::string>& lines) {
    std::string page = "%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\n";
    int y = 760;
    for (const auto& line : lines) {
        page += "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + line + ") Tj ET\n";
        y -= 20;
    }
    const fs::path content = path.string() + ".txt";
    // The temporary stream is closed at the end of this statement, so mutool finds the whole
    // description when it starts.
    std::ofstream(content) << page;
    auto made = test_support::run_program(
        test_support::ProgramRun("/usr/bin/mutool", {"create", "-o", path.string(), content.string()}));
    // A failed assertion leaves just this helper, and the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    // The description lies beside the PDF in the folder that the page will read and that
    // contents() records, so it must not stay there.
    fs::remove(content);
}

// A target folder with two subfolders of a few documents each.
void write_target(const fs::path& target) {
    // The files are named after their folder and index, finance0.docx to finance2.docx and
    // cooking0.docx to cooking2.docx. They therefore cannot be mistaken for a test's own documents
    // once those are moved in, and the two folders are the "2" in the page's messages.
    for (const auto& [folder, texts] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"finance",
              {"Annual accounts and balance sheet.", "Invoice for printer paper.", "Tax return 2023."}},
             {"cooking", {"Pasta with tomato sauce.", "Bread baking at home.", "A soup of green peas."}}}) {
        fs::create_directories(target / folder);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            command::testing::write_docx(target / folder / (folder + std::to_string(i) + ".docx"),
                                         {texts[i]});
        }
    }
}

// Records the bytes of the regular files by their path below the folder, so comparing two records
// finds a file that was added, removed, renamed, moved or changed. Folders themselves are not
// recorded, so a new empty one would go unnoticed.
std::map<fs::path, std::string> contents(const fs::path& folder) {
    std::map<fs::path, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            out[fs::relative(entry.path(), folder)] = read_file(entry.path());
        }
    }
    return out;
}

std::optional<std::uint16_t> env_port(const std::string& env_text, const std::string& key) {
    std::smatch match;
    if (std::regex_search(env_text, match, std::regex(key + "=http://127\\.0\\.0\\.1:(\\d+)"))) {
        return static_cast<std::uint16_t>(std::stoi(match[1].str()));
    }
    return std::nullopt;
}

// Asks once, with one second for the whole exchange. A refused connection, a timeout and a status
// other than 200 all give false, so a server that is still loading counts as not healthy.
bool healthy(std::uint16_t port) {
    common::http_client::Client client;
    common::http_client::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.total_timeout = std::chrono::milliseconds(1000);
    auto response = client.perform(request);
    return response && response->status == 200;
}

// A loopback port on which nothing listens.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero in the cleared address, which lets the system choose a free one at bind;
    // getsockname then tells which. The socket does not listen and is closed again, so a
    // connection to the port is refused at once rather than left to time out.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// sha256sum prints the 64 hexadecimal digits first and the file name after them, so the first 64
// characters are the digest. A failed run gives an empty string.
std::string sha256_of(const fs::path& file) {
    auto run = test_support::run_program(test_support::ProgramRun("/usr/bin/sha256sum", {file.string()}));
    return run && run->exit_code == 0 ? run->out.substr(0, 64) : std::string();
}

// Tests the condition before the clock, so it is tried at least once even with a limit of zero,
// and a condition that came true during the last sleep still counts. The condition runs on the
// caller's thread, so a slow one can stretch the wait beyond the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// An X server of its own with one screen of the given size (as "1024x700x24"), for the window's layout on
// a small screen; the display number is the one the server picks.
class PrivateScreen {
  public:
    explicit PrivateScreen(const std::string& screen) : dir_("tessary-screen-") {
        // With -displayfd 1 the server writes the number of the display it took to its standard
        // output, which goes to this file. Parallel tests therefore need not agree on display
        // numbers.
        const fs::path number = dir_.path() / "display";
        common::process::Command command("/usr/bin/Xvfb");
        command.args({"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"})
            .set_stdin(common::process::Stdio::null())
            .set_stdout(common::process::Stdio::file(number))
            .set_stderr(common::process::Stdio::file(dir_.path() / "xvfb.log"))
            .kill_on_drop();
        auto child = common::process::spawn(command);
        if (!child) {
            // A constructor has no result to return, so the failure is recorded here and display()
            // stays empty; the test has to check that before it opens a window.
            ADD_FAILURE() << "Xvfb: " << child.error();
            return;
        }
        child_.emplace(std::move(*child));
        // The line feed shows that the number was written completely and that the server is ready.
        // For a file holding "99" and a line feed, display_ becomes ":99".
        const bool up = wait_until([&] { return read_file(number).find('\n') != std::string::npos; },
                                   std::chrono::seconds(20));
        EXPECT_TRUE(up) << read_file(dir_.path() / "xvfb.log");
        const std::string text = read_file(number);
        display_ = ":" + text.substr(0, text.find('\n'));
    }
    // Ends the server and waits for it before the members go, so its folder is not removed while
    // it still writes its log there.
    ~PrivateScreen() {
        if (child_) {
            (void)child_->kill(SIGTERM);
            (void)child_->wait_for(std::chrono::seconds(10));
        }
    }
    const std::string& display() const { return display_; }

  private:
    // Declared first and so destroyed last, after the handle of the process that writes into it.
    test_support::TempDir dir_;
    std::optional<common::process::Child> child_;
    std::string display_;
};

// The program in a scratch home, started in an empty working directory with a driver script; what the
// page reports is read from its standard output.
class PageSession {
  public:
    // The working directory is made empty so that a test can later show that nothing landed in it.
    // The service home has to exist before models or digests are put there.
    PageSession() : dir_("tessary-e2e-") {
        fs::create_directories(cwd());
        fs::create_directories(service());
    }
    // An assertion that fails returns from the test early, and the program is then ended here.
    // After an explicit stop() this does nothing.
    ~PageSession() { stop(); }

    fs::path home() const { return dir_.path(); }
    fs::path service() const { return home() / ".tessary"; }
    fs::path cwd() const { return home() / "cwd"; }

    // Both roles chosen as local files in selected_model.json, whether or not the files are installed.
    void choose_local_models() {
        (void)dir_.write(kSelectedModels,
                         nlohmann::json{{"selected_models",
                                         {{"embedding", local_choice(kEmbeddingFile, "Embedding")},
                                          {"rename", local_choice(kRenameFile, "Rename")}}}}
                             .dump());
    }
    // Builds one role's choice in the form in which the program stores it. Tests also compare the
    // stored file with this value after a run, so all its fields have to come back unchanged, the
    // empty digest and the zero size included.
    static nlohmann::json local_choice(std::string_view file, std::string_view role) {
        return {{"type", "Local"}, {"data", {{"name", file}, {"sha256", ""}, {"size", 0}, {"type", role}}}};
    }

    // The window then opens on that screen, and screenshots are taken of it.
    void use_display(std::string display) { display_ = std::move(display); }

    // The program runs from a copy of its own in the session's folder (an instance of it ends only older
    // instances of the same file), its local model server replaced by `llama_server` when that is given:
    // a script that is handed the real server's path as $REAL_LLAMA_SERVER.
    void use_private_copy(const std::string& llama_server = "") {
        // The copy repeats the layout of the build folder, with resources beside the program. It
        // has to be made before start(), which launches whatever program_ then names.
        const fs::path built = fs::path(TESSARY_BINARY).parent_path();
        const fs::path dir = home() / "program";
        fs::create_directories(dir / "resources");
        fs::create_directories(dir / "libs/x86_64-linux");
        std::error_code ec;
        // A hard link saves copying the binary. It cannot be made when the scratch folder lies on
        // another file system, and then the file is copied.
        fs::create_hard_link(TESSARY_BINARY, dir / "tessary", ec);
        if (ec) {
            fs::copy_file(TESSARY_BINARY, dir / "tessary");
        }
        fs::copy_file(built / "resources/env", dir / "resources/env");
        if (llama_server.empty()) {
            fs::copy_file(built / "resources/llama-server", dir / "resources/llama-server");
        } else {
            // The script starts with its interpreter line and the real server's path, and the
            // caller's text follows. Given "sleep 6" and then an exec of $REAL_LLAMA_SERVER with
            // "$@", the shell waits six seconds and turns into the real server under the same
            // process id and with the same arguments, so a signal to that process hits the server
            // itself.
            std::ofstream(dir / "resources/llama-server")
                << "#!/bin/sh\nREAL_LLAMA_SERVER='" << (built / "resources/llama-server").string() << "'\n"
                << llama_server;
            // A file written through a stream is not executable, so the owner's permissions are
            // added before the program tries to run it.
            fs::permissions(dir / "resources/llama-server", fs::perms::owner_all, fs::perm_options::add);
        }
        program_ = dir / "tessary";
    }

    // Follows from XDG_DATA_HOME as start() sets it, with the program's own folder name below; the
    // two have to change together.
    fs::path data() const { return home() / ".local/share/com.kvrn.tessary"; }

    // The local embedding server's port, from the environment file the program writes at its start.
    std::optional<std::uint16_t> embedding_port() const {
        std::optional<std::uint16_t> port;
        (void)wait_until(
            [&] {
                // Stores the port and tests it in one step. The file may be missing or incomplete
                // just after the start, so it is read again until the line is there or 30 seconds
                // have passed; in the latter case the result is empty.
                return (port = env_port(read_file(data() / "env"), "LOCAL_EMBEDDING_ENDPOINT")).has_value();
            },
            std::chrono::seconds(30));
        return port;
    }

    // Has to run before start(), and once per session, since copying onto an existing file throws.
    // The session gets its own copies, so a test may cut one short or let the page remove it.
    void copy_tiny_models() const {
        const fs::path models = TESSARY_TINY_MODELS_DIR;
        fs::create_directories(service() / "models/embedding");
        fs::create_directories(service() / "models/rename");
        fs::copy_file(models / "embedding.gguf", service() / "models/embedding" / kEmbeddingFile);
        fs::copy_file(models / "chat.gguf", service() / "models/rename" / kRenameFile);
    }

    void start(std::string_view drive, const std::map<std::string, std::string>& values,
               const std::map<std::string, std::string>& env = {}) {
        // The driver is wrapped in a function of its own, so its names stay apart from the
        // prelude's. It must define drive(); an error that escapes it, such as a timeout in
        // until(), is logged as E2E-FAILED, which ends the test's waiting in step() early.
        // Placeholders are filled in afterwards, in the prelude as well as in the driver.
        const std::string script = std::string(kPrelude) + "\n(function () {\n" + std::string(drive) +
                                   "\n  drive().catch((e) => log(\"E2E-FAILED \" + String(e)));\n})();\n";
        const fs::path path = dir_.write("driver.js", replaced(script, values));
        common::process::Command command(program_.empty() ? fs::path(TESSARY_BINARY) : program_);
        // The home, data, configuration, cache, download and service folders all lie in the
        // scratch home, so a run neither finds nor leaves anything in the user's own. Telemetry
        // goes to the session's fake. The low token limit keeps a tiny model's answers, and so the
        // runs, short. TESSARY_UI_TEST_SCRIPT is how the page gets its driver.
        command.env("HOME", home().string())
            .env("XDG_DATA_HOME", (home() / ".local/share").string())
            .env("XDG_CONFIG_HOME", (home() / ".config").string())
            .env("XDG_CACHE_HOME", (home() / ".cache").string())
            .env("XDG_DOWNLOAD_DIR", (home() / "Downloads").string())
            .env("KEL_SERVICE_HOME", service().string())
            .env("KEL_CONFIG_PATH", (home() / ".kel_config").string())
            .env("LLAMA_ARG_THREADS", "2")
            .env("TEMPERATURE", "1.0")
            .env("LLM_OUTPUT_MAX_TOKEN", "6")
            .env("NO_AT_BRIDGE", "1")
            .env("DBUS_SESSION_BUS_ADDRESS", "disabled:")
            .env("NO_COLOR", "1")
            .env("ROZEVODER_TELEMETRY_URL_PREFIX", telemetry_.url_prefix())
            .env("TESSARY_UI_TEST_SCRIPT", path.string());
        if (!display_.empty()) {
            command.env("DISPLAY", display_);
        }
        // The test's own settings, mostly the addresses and keys of its fake servers. Without them
        // a test leaves the online endpoints unset here.
        for (const auto& [name, value] : env) {
            command.env(name, value);
        }
        // Standard output goes to a file because step() reads it again and again while the program
        // runs. Standard error is kept apart, for diagnostics() to quote.
        command.current_dir(cwd())
            .set_stdin(common::process::Stdio::null())
            .set_stdout(common::process::Stdio::file(out()))
            .set_stderr(common::process::Stdio::file(home() / "stderr.txt"))
            .kill_on_drop();
        auto child = common::process::spawn(command);
        ASSERT_TRUE(child);
        child_.emplace(std::move(*child));
    }

    // The JSON the page reported for STEP, waiting for it; null once the driver failed or time ran out.
    nlohmann::json step(const std::string& name, std::chrono::seconds limit) {
        // The space after the name keeps a step from matching a longer name that starts the same
        // way. The first match in the file counts, so for a step that is reported repeatedly, such
        // as SAVED, the first report is returned.
        const std::string wanted = "E2E-" + name + " ";
        nlohmann::json value;
        const bool seen = wait_until(
            [&] {
                const std::string text = read_file(out());
                // Looked for before the step itself: once the driver has failed, the wait ends
                // with no value, even for a step that was reported earlier. The failure below then
                // prints the diagnostics without using up the time limit.
                if (text.find("E2E-FAILED") != std::string::npos) {
                    return true;
                }
                const auto at = text.find(wanted);
                // A missing report and a report whose line is not finished yet both give npos
                // here, so half-written JSON is not parsed but waited for.
                const auto end = at == std::string::npos ? at : text.find('\n', at);
                if (end == std::string::npos) {
                    return false;
                }
                value = nlohmann::json::parse(text.substr(at + wanted.size(), end - at - wanted.size()),
                                              nullptr, false);
                return true;
            },
            limit);
        // A reported null counts as a failure too, so a driver has to pass report() a real value.
        // Callers get null and must check for an object before they look inside, which is why the
        // tests first assert is_object().
        if (!seen || value.is_null() || value.is_discarded()) {
            ADD_FAILURE() << "no " << name << " from the page:\n" << diagnostics();
            return nullptr;
        }
        return value;
    }

    // The whole screen, where the test runs; the page repaints after its last change first. The first
    // frame taken of a window can still show an earlier state of it, so every screenshot is taken twice
    // and the second one kept; a frame taken while the web view redraws is one plain colour (a file of a
    // few hundred bytes), and is taken again.
    void screenshot(const std::string& name) const {
        // Pictures go into the test's working directory, not the scratch home, so they outlast the
        // session.
        const fs::path file = fs::current_path() / name;
        test_support::ProgramRun run("/usr/bin/import", {"-window", "root", file.string()});
        if (!display_.empty()) {
            run.env["DISPLAY"] = display_;
        }
        // The wait comes before each picture, so the earliest one kept is the second, at least 1.6
        // seconds after the call. A plain frame costs another round, up to six in all. The page
        // must not change meanwhile, which is why some drivers wait for a marker after the
        // picture.
        for (int attempt = 0; attempt < 6; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            auto shot = test_support::run_program(run);
            ASSERT_TRUE(shot && shot->exit_code == 0) << (shot ? shot->err : shot.error());
            std::error_code ec;
            if (attempt > 0 && fs::file_size(file, ec) > 4096) {
                return;
            }
        }
        ADD_FAILURE() << name << " shows nothing but a plain screen";
    }

    // Asks the program to end and waits up to 20 seconds, so that files it writes on its way out
    // are there for the checks that follow. Clearing the handle makes a second call harmless.
    void stop() {
        if (child_) {
            (void)child_->kill(SIGTERM);
            (void)child_->wait_for(std::chrono::seconds(20));
            child_.reset();
        }
    }

    // Picks the lines about the web view and the errors from the log and adds the end of standard
    // error. The size test keeps the subtraction from wrapping: 500 bytes are quoted from the
    // start, 5,000 from byte 2,000. It can be called while the program still runs.
    std::string diagnostics() const {
        std::istringstream in(read_file(out()));
        std::string line;
        std::string lines;
        while (std::getline(in, line)) {
            if (line.find("webview") != std::string::npos || line.find("ERROR") != std::string::npos) {
                lines += line + "\n";
            }
        }
        const std::string err = read_file(home() / "stderr.txt");
        return lines + err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    }

    test_support::TempDir& dir() { return dir_; }

  private:
    fs::path out() const { return home() / "stdout.txt"; }

    // Members are destroyed from the last to the first, so the process handle goes before the
    // telemetry fake it reports to and the folder it writes in.
    test_support::TempDir dir_;
    test_support::TelemetryFake telemetry_;
    std::optional<common::process::Child> child_;
    std::string display_;
    fs::path program_;
};

// Naming works and sorting cannot, because the embedding endpoint refuses connections. The page
// has to say so for the folders and for the documents, and Apply may rename but not move. Both
// folders are recorded beforehand for the comparison at the end.
TEST(Page, ASortingModelThatCannotBeReachedMovesNothing) {
    PageSession page;
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    write_pdf(source / "scan1.pdf", {"Annual report of Dr. Smith for 2023.", "Revenue grew."});
    command::testing::write_docx(source / "draft1.docx", {"Travel expense claim for the Berlin trip."});
    const auto originals = contents(source);
    const fs::path target = page.home() / "archive";
    write_target(target);
    const auto target_before = contents(target);

    // Both documents get the same proposal. Their names still differ, since each keeps its own
    // extension, and the dot after "Dr" would show a program that takes the text behind a dot for
    // the extension.
    test_support::OpenAiFake chat;
    chat.answer_chat({test_support::Reply(
        200, test_support::OpenAiFake::completion_body("Dr. Smith annual report 2023"))});
    constexpr std::string_view kDrive = R"JS(
  async function drive() {
    await addDocuments("@SOURCE@", 2);
    type("target-path", "@TARGET@");
    const asked = Date.now();
    $("set-target").click();
    // Done when the bar is gone (some folders failed) or says every folder is ready.
    await until(() => $("target-progress").hidden || $("target-progress-text").textContent === "Folders ready",
                60000, "the folders");
    report("TARGET", { error: $("target-error").textContent, progress: $("target-progress-text").textContent,
                       shown: !$("target-progress").hidden, took: Date.now() - asked });
    report("RESULT", await runAndApply());
  }
)JS";
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
    page.start(kDrive, {{"@SOURCE@", source.string()}, {"@TARGET@", target.string()}},
               {{"LLM_ENDPOINT", chat.url()},
                {"LLM_API_KEY", "key"},
                {"LLM_MODEL_NAME", "fake-chat"},
                {"EMBEDDING_ENDPOINT", refused},
                {"INFINITY_API_KEY", "key"},
                {"EMBEDDING_MODEL", "fake-embedding"}});
    // The steps are awaited in the order in which the driver reports them. The picture is taken
    // while the window is still open, and the checks wait until the program has ended.
    const auto prepared = page.step("TARGET", std::chrono::seconds(40));
    const auto result = page.step("RESULT", std::chrono::seconds(90));
    page.screenshot("ui-e2e-unreachable.png");
    page.stop();
    ASSERT_TRUE(prepared.is_object() && result.is_object());

    // The folders are reported as not prepared, with the reason, and no progress bar says otherwise.
    EXPECT_THAT(prepared["error"].get<std::string>(), HasSubstr("2 folders could not be prepared"))
        << prepared;
    EXPECT_FALSE(prepared["shown"].get<bool>()) << prepared;
    // The driver measures this in milliseconds from the click. A refused connection is known at
    // once, so 20 seconds leave room for a few retries but not for waiting out long timeouts.
    EXPECT_LT(prepared["took"].get<int>(), 20000) << prepared;

    const auto& proposed = result["proposed"];
    EXPECT_TRUE(proposed["during"]["applyDisabled"].get<bool>());
    EXPECT_THAT(proposed["sortError"].get<std::string>(), HasSubstr("Sorting failed")) << proposed;
    ASSERT_EQ(proposed["rows"].size(), 2u) << result;
    for (const auto& row : proposed["rows"]) {
        EXPECT_FALSE(row["sorted"].get<bool>()) << row;
        // The driver reads the folder from the cell's title and reports an empty string when there
        // is none, so this shows that no destination was proposed.
        EXPECT_EQ(row["folder"], "") << row;
    }
    // Apply renamed only: every document is in its source folder, a name with dots kept whole, and nothing
    // landed in the working directory or the target.
    std::set<std::string> names;
    // Compares the whole set of names, so a leftover original, a shortened name or an additional
    // file fails as much as a missing one.
    for (const auto& entry : fs::directory_iterator(source)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Dr. Smith annual report 2023.pdf",
                                            "Dr. Smith annual report 2023.docx"}))
        << result;
    for (const auto& row : result["rows"]) {
        EXPECT_TRUE(row["applied"].get<bool>()) << row;
        EXPECT_EQ(fs::path(row["final"].get<std::string>()).parent_path(), source) << row;
    }
    EXPECT_EQ(result["docs"], (nlohmann::json{(source / "Dr. Smith annual report 2023.docx").string(),
                                              (source / "Dr. Smith annual report 2023.pdf").string()}))
        << result;
    // The bytes recorded under the old name have to be found under the new one: the document was
    // renamed, not rewritten.
    EXPECT_EQ(read_file(source / "Dr. Smith annual report 2023.pdf"), originals.at("scan1.pdf"));
    EXPECT_TRUE(fs::is_empty(page.cwd()));
    EXPECT_EQ(contents(target), target_before);
}

// Goes the whole way with two real local servers: choose the models in the page, prepare the
// folders, name, sort and apply, then learn a document added later. What a tiny model answers
// cannot be foretold, so the checks are about the consistency of page and disk, not about
// particular names or folders.
TEST(Page, TheTinyModelsRenameAndSortAndTheWatchedTargetLearnsNewDocuments) {
    const auto started = std::chrono::steady_clock::now();
    PageSession page;
    page.copy_tiny_models();
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    const std::vector<std::pair<std::string, std::vector<std::string>>> pdfs = {
        {"scan1.pdf", {"Quarterly revenue report of the northern region.", "Sales grew by twelve percent."}},
        {"scan2.pdf", {"Invoice number 2231 for office chairs.", "Payment is due within thirty days."}},
        {"scan3.pdf", {"Minutes of the annual board meeting.", "The board approved the new budget."}},
    };
    for (const auto& [name, lines] : pdfs) {
        write_pdf(source / name, lines);
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> docx = {
        {"draft1.docx", {"Travel expense claim for the Berlin trip.", "Hotel and train tickets attached."}},
        {"draft2.docx", {"Recipe for a lemon cake with almonds.", "Bake for forty minutes."}},
        {"draft3.docx", {"Lease agreement for the flat on Main Street.", "The rent is due monthly."}},
    };
    for (const auto& [name, paragraphs] : docx) {
        command::testing::write_docx(source / name, paragraphs);
    }
    // Keyed by file name, since the folder is flat; the rows' source paths are matched to it by
    // their last part.
    const auto originals = contents(source);
    const fs::path target = page.home() / "archive";
    write_target(target);

    // The page chooses the models, waits for the marker (the test has seen both servers answer), runs and
    // applies, then saves profile sync's state every second until told to stop.
    constexpr std::string_view kDrive = R"JS(
  async function drive() {
    await addDocuments("@SOURCE@", 6);
    type("target-path", "@TARGET@");
    $("set-target").click();
    $("models").querySelector("summary").click();
    await until(() => [...$("model-rename").options].some((o) => o.value === "local:@RENAME@") &&
                      [...$("model-embedding").options].some((o) => o.value === "local:@EMBEDDING@"), 20000, "the models");
    choose("model-rename", "local:@RENAME@");
    choose("model-embedding", "local:@EMBEDDING@");
    $("model-apply").click();
    await until(() => $("model-state").textContent === "In use.", 60000, "the models in use");
    report("MODELS", $("model-state").textContent);
    await marker("@MARKER@");
    $("models").open = false;
    await until(() => $("target-progress-text").textContent === "Folders ready" || $("target-error").textContent, 60000,
                "the folders");
    report("RESULT", await runAndApply());
    for (let n = 1; !(await T.invoke("plugin:fs|exists", { path: "@STOP@" })); n++) {
      await T.invoke("tessary", { request: { path: "//profile/save", method: "POST", headers: {} } });
      report("SAVED", n);
      await sleep(1000);
    }
  }
)JS";
    // The two files carry the test's signals to the page: the first lets the run begin, the second
    // ends the loop that saves the profile state every second.
    const fs::path marker = page.home() / "servers-ready";
    const fs::path stop = page.home() / "stop-saving";
    page.choose_local_models();
    page.start(kDrive, {{"@SOURCE@", source.string()},
                        {"@TARGET@", target.string()},
                        {"@RENAME@", std::string(kRenameFile)},
                        {"@EMBEDDING@", std::string(kEmbeddingFile)},
                        {"@MARKER@", marker.string()},
                        {"@STOP@", stop.string()}});
    ASSERT_FALSE(page.step("MODELS", std::chrono::seconds(90)).is_null());
    // Read after the MODELS step, when the page has already shown the servers as in use and their
    // ports are therefore in the file.
    const std::string env_text = read_file(page.home() / ".local/share/com.kvrn.tessary/env");
    const auto rename_port = env_port(env_text, "LOCAL_LLM_ENDPOINT");
    const auto embedding_port = env_port(env_text, "LOCAL_EMBEDDING_ENDPOINT");
    ASSERT_TRUE(rename_port && embedding_port) << env_text;
    // "In use." came only once both servers answered their health check.
    EXPECT_TRUE(healthy(*rename_port) && healthy(*embedding_port));
    std::ofstream(marker) << "go";

    const auto result = page.step("RESULT", std::chrono::seconds(120));
    page.screenshot("ui-e2e.png");
    ASSERT_TRUE(result.is_object());
    const auto& rows = result["rows"];
    ASSERT_EQ(rows.size(), 6u) << result.dump();
    EXPECT_TRUE(result["proposed"]["during"]["applyDisabled"].get<bool>());
    std::size_t renamed = 0;
    std::size_t sorted = 0;
    // Collects the content found where each row says its document is now, under the name the
    // document had at first. Compared with the originals later, it shows that no document was
    // lost, mixed up or changed.
    std::map<fs::path, std::string> seen;
    std::vector<std::string> finals;
    for (const auto& row : rows) {
        const fs::path src = row["src"].get<std::string>();
        ASSERT_TRUE(originals.contains(src.filename())) << row.dump();
        // A row without a final path was not applied, so its document has to be at its source
        // still.
        fs::path final_path = src;
        if (row["final"] != "") {
            final_path = row["final"].get<std::string>();
            finals.push_back(final_path.string());
        }
        ASSERT_TRUE(fs::exists(final_path)) << row.dump();
        seen[src.filename()] = read_file(final_path);
        // A row counts when its proposal was good and Apply succeeded; one that the model spoiled
        // is passed over, as its content is checked in any case.
        if (row["renamed"].get<bool>() && row["applied"].get<bool>()) {
            ++renamed;
            // The proposal as shown is the new file name, the source's extension kept.
            EXPECT_TRUE(row["proposal"].get<std::string>().ends_with(src.extension().string())) << row.dump();
            EXPECT_EQ(final_path.extension(), src.extension()) << row.dump();
        }
        if (row["sorted"].get<bool>() && row["applied"].get<bool>()) {
            ++sorted;
            EXPECT_EQ(final_path.parent_path(), fs::path(row["folder"].get<std::string>())) << row.dump();
        }
    }
    // Goes through the originals rather than the rows: a document that no row mentioned gives an
    // empty text in seen and fails here.
    for (const auto& [name, content] : originals) {
        EXPECT_EQ(seen[name], content) << name;
    }
    // One success of each kind is enough to show that both models took part.
    EXPECT_GE(renamed, 1u) << result.dump();
    EXPECT_GE(sorted, 1u) << result.dump();
    // The Documents list follows the files to where they are now.
    for (const auto& path : finals) {
        EXPECT_THAT(result["docs"].get<std::vector<std::string>>(), ::testing::Contains(path));
    }
    EXPECT_TRUE(fs::is_empty(page.cwd()));

    // A document copied into a watched subfolder while the window is open reaches its folder's profile.
    const fs::path state = page.home() / ".local/share/com.kvrn.tessary/profile_cache/embedding.bin";
    // Lets a separate tool print the state file as JSON. The page has the file saved again every
    // second, so a read may fail; the result is then no object, and callers test for that before
    // they look inside.
    const auto dump = [&] {
        auto run = test_support::run_program(
            test_support::ProgramRun(PROFILE_SYNC_STATE_BINARY, {"dump", state.string()}));
        return run && run->exit_code == 0 ? nlohmann::json::parse(run->out, nullptr, false)
                                          : nlohmann::json();
    };
    // At least one save has been reported before the first state is read, so there is a file to
    // compare with.
    ASSERT_FALSE(page.step("SAVED", std::chrono::seconds(20)).is_null());
    const auto before = dump();
    ASSERT_TRUE(before.is_object()) << page.diagnostics();
    const fs::path cooking = target / "cooking";
    // Finds the folder's profile by its directory, as the keys are not known here. Without such a
    // profile it returns null.
    const auto profile_of = [&](const nlohmann::json& all) {
        for (const auto& [key, profile] : all["profiles"].items()) {
            if (profile["dir"] == cooking.string()) {
                return profile["vectors"];
            }
        }
        return nlohmann::json();
    };
    const fs::path added = cooking / "soup.docx";
    // Written outside the target first and then copied in, so the watched folder gets the document
    // as it would from a user's copy.
    command::testing::write_docx(page.home() / "soup.docx", {"A thick soup of lentils and carrots."});
    fs::copy_file(page.home() / "soup.docx", added);
    nlohmann::json after;
    // The new path among the entries is not enough; the folder's vectors must have changed as
    // well. A missing profile would also differ from the earlier one, so null is ruled out
    // separately.
    const bool learned = wait_until(
        [&] {
            after = dump();
            return after.is_object() && after["entries"].contains(added.string()) &&
                   profile_of(after) != profile_of(before) && !profile_of(after).is_null();
        },
        std::chrono::seconds(60));
    // Written before the result is checked, so the page leaves its saving loop whether or not the
    // document was learned.
    std::ofstream(stop) << "stop";
    EXPECT_TRUE(learned) << "before: " << profile_of(before) << "\nafter: " << after.dump().substr(0, 2000);
    page.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150));
}

// A model site on loopback that sends its files slowly, so that a download's progress can be watched.
class SlowModelSite {
  public:
    explicit SlowModelSite(std::chrono::milliseconds pause = std::chrono::milliseconds(200))
        : pause_(pause) {}
    // To be called before start(): the handlers read the map on the server's threads without a
    // lock, so it must not change once requests can arrive.
    void put(std::string name, std::string body) { files_[std::move(name)] = std::move(body); }
    void start() {
        // The pattern captures the path without its leading slash, which is the name given to
        // put(). An unknown name is answered with 404.
        server_.Get(R"(/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            const auto found = files_.find(request.matches[1].str());
            if (found == files_.end()) {
                response.status = 404;
                return;
            }
            // A pointer is enough, as the map's entries stay in place for the life of the site,
            // and it spares a copy of the model for each request.
            const std::string* body = &found->second;
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(pause_);
                    // The provider is called again with a growing offset until the whole size is
                    // sent, and each call gives at most 65,536 bytes after the pause. A 3 MiB file
                    // takes 48 pieces, so at 200 ms each it needs about 9.6 seconds, time enough
                    // to watch the bar. The last piece is cut to what is left.
                    const std::size_t piece = std::min<std::size_t>(64 * 1024, body->size() - offset);
                    return sink.write(body->data() + offset, piece);
                });
        });
        // Bound here rather than on the thread, so url() has its port as soon as start() returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~SlowModelSite() {
        server_.stop();
        // If start() was not called there is no thread to join; a running one has to be joined,
        // since destroying it unjoined would end the test program.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    std::chrono::milliseconds pause_;
    std::map<std::string, std::string> files_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Takes one model through download, listing and removal, and has a second one refused. The refused
// file is served by the site as well, so its failure cannot come from a missing file; it differs
// in having no entry in digests.json.
TEST(Page, TheModelsDialogDownloadsListsAndRemovesAModelAndShowsARefusal) {
    PageSession page;
    constexpr std::string_view kFile = "bge-m3-Q2_K.gguf";
    constexpr std::string_view kUnpublished = "bge-m3-Q3_K.gguf";
    // The content need not be a model: the file is downloaded and removed but not chosen, so no
    // server has to load it. Three MiB at the site's pace keep the download going for several
    // seconds.
    std::string model(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < model.size(); ++i) {
        model[i] = static_cast<char>((i * 7919) % 251);
    }
    // The same bytes are written to disk so that sha256sum can work out their digest, which then
    // goes into digests.json under the model's file name.
    const fs::path copy = page.dir().write("model-copy.gguf", model);
    (void)page.dir().write(".tessary/digests.json",
                           "{\"" + std::string(kFile) + "\": \"" + sha256_of(copy) + "\"}");
    SlowModelSite site;
    site.put(std::string(kFile), model);
    site.put(std::string(kUnpublished), "not published");
    site.start();

    constexpr std::string_view kDrive = R"JS(
  const row = (file) => $("catalogue-embedding").querySelector('tr[data-model="' + file + '"]');
  const stateOf = (file) => row(file) && row(file).children[2].textContent;
  async function drive() {
    await until(() => document.documentElement.dataset.ready === "1", 20000, "the page");
    $("models").querySelector("summary").click();
    await until(() => row("@FILE@") && row("@UNPUBLISHED@"), 20000, "the catalogue");
    const listed = stateOf("@FILE@");
    row("@FILE@").querySelector("button").click();
    const samples = [];
    let shown = false;
    await until(() => {
      const bar = row("@FILE@") && row("@FILE@").querySelector("progress");
      if (bar && !bar.hidden && bar.hasAttribute("value")) {
        samples.push([bar.value, bar.max]);
        if (!shown && bar.value > 0 && bar.value < bar.max) {
          shown = true;
          row("@FILE@").scrollIntoView({ block: "center" });
          report("DOWNLOADING", [bar.value, bar.max]);
        }
      }
      return stateOf("@FILE@") === "Installed" || /failed|Not/.test(row("@FILE@").querySelector(".note").textContent);
    }, 60000, "the download");
    const installed = { state: stateOf("@FILE@"), note: row("@FILE@").querySelector(".note").textContent,
      choices: [...$("model-embedding").options].map((o) => o.value),
      barHidden: row("@FILE@").querySelector("progress").hidden };
    row("@FILE@").querySelector("button").click();
    await until(() => stateOf("@FILE@") === "Not installed", 20000, "the removal");
    row("@UNPUBLISHED@").querySelector("button").click();
    await until(() => /^(Not downloaded|Download failed)/.test(row("@UNPUBLISHED@").querySelector(".note").textContent),
                30000, "the refusal");
    $("catalogue-embedding").scrollIntoView();
    report("RESULT", { listed, samples, installed, removed: stateOf("@FILE@"),
                       refusal: row("@UNPUBLISHED@").querySelector(".note").textContent });
  }
)JS";
    page.start(kDrive, {{"@FILE@", std::string(kFile)}, {"@UNPUBLISHED@", std::string(kUnpublished)}},
               {{"TESSARY_MODEL_SITE", site.url()}});
    // The bar half way, then the dialog once the model was installed, removed and the other one refused.
    if (!page.step("DOWNLOADING", std::chrono::seconds(60)).is_null()) {
        page.screenshot("ui-e2e-download.png");
    }
    const auto result = page.step("RESULT", std::chrono::seconds(120));
    page.screenshot("ui-e2e-models.png");
    page.stop();
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["listed"], "Not installed");
    // The bar moved: several values between empty and full on the way.
    std::set<double> between;
    // The page is sampled every tenth of a second, while a piece arrives about every fifth, so
    // values repeat; the set keeps the different ones. Each maximum must be the full 3,145,728
    // bytes.
    for (const auto& sample : result["samples"]) {
        const double value = sample[0].get<double>();
        const double max = sample[1].get<double>();
        EXPECT_EQ(max, static_cast<double>(model.size()));
        if (value > 0 && value < max) {
            between.insert(value);
        }
    }
    EXPECT_GE(between.size(), 2u) << result["samples"];
    EXPECT_EQ(result["installed"]["state"], "Installed") << result;
    // An installed model shows no bar that still seems to run.
    EXPECT_TRUE(result["installed"]["barHidden"].get<bool>()) << result;
    EXPECT_THAT(result["installed"]["choices"].get<std::vector<std::string>>(),
                ::testing::Contains("local:" + std::string(kFile)));
    EXPECT_EQ(result["removed"], "Not installed");
    // The page's word is not enough: the file has to be gone from the models folder, and the
    // refused one below must have left nothing there.
    EXPECT_FALSE(fs::exists(page.service() / "models/embedding" / kFile));
    // The refusal carries the service's reason: the file has no published digest.
    EXPECT_THAT(result["refusal"].get<std::string>(), HasSubstr("digest")) << result;
    EXPECT_FALSE(fs::exists(page.service() / "models/embedding" / kUnpublished));
}

TEST(Page, TheModelInUseCannotBeRemovedAndAnotherOneCan) {
    PageSession page;
    page.copy_tiny_models();
    constexpr std::string_view kSpare = "bge-m3-Q2_K.gguf";
    // A third file with the sorting model's content under another name. It is installed but not
    // chosen, which is the single difference that decides whether it may be removed.
    fs::copy_file(fs::path(TESSARY_TINY_MODELS_DIR) / "embedding.gguf",
                  page.service() / "models/embedding" / kSpare);
    page.choose_local_models();
    constexpr std::string_view kDrive = R"JS(
  const row = (table, file) => $(table).querySelector('tr[data-model="' + file + '"]');
  const shown = (table, file) => {
    const tr = row(table, file);
    const button = tr.querySelector("button");
    return { state: tr.children[2].textContent, action: button.textContent, disabled: button.disabled,
             title: button.title, note: tr.querySelector(".note").textContent };
  };
  async function drive() {
    await until(() => document.documentElement.dataset.ready === "1", 20000, "the page");
    $("models").querySelector("summary").click();
    await until(() => row("catalogue-embedding", "@SPARE@") && row("catalogue-rename", "@RENAME@") &&
                      shown("catalogue-embedding", "@SPARE@").state === "Installed", 20000, "the catalogue");
    // Pressed anyway: a disabled button does nothing.
    row("catalogue-embedding", "@EMBEDDING@").querySelector("button").click();
    const inUse = { embedding: shown("catalogue-embedding", "@EMBEDDING@"), rename: shown("catalogue-rename", "@RENAME@") };
    row("catalogue-embedding", "@SPARE@").querySelector("button").click();
    await until(() => shown("catalogue-embedding", "@SPARE@").state === "Not installed", 20000, "the removal");
    $("catalogue-embedding").scrollIntoView();
    report("RESULT", { inUse, spare: shown("catalogue-embedding", "@SPARE@"),
                       embedding: shown("catalogue-embedding", "@EMBEDDING@") });
  }
)JS";
    page.start(kDrive, {{"@SPARE@", std::string(kSpare)},
                        {"@RENAME@", std::string(kRenameFile)},
                        {"@EMBEDDING@", std::string(kEmbeddingFile)}});
    const auto result = page.step("RESULT", std::chrono::seconds(60));
    page.screenshot("ui-e2e-in-use.png");
    page.stop();
    ASSERT_TRUE(result.is_object());
    // Both roles are held to the same rules and differ just in the word for their use. The states
    // were taken right after the driver had pressed the sorting model's disabled button.
    for (const auto& [role, shown] : {std::pair{"sorting", result["inUse"]["embedding"]},
                                      std::pair{"naming", result["inUse"]["rename"]}}) {
        EXPECT_EQ(shown["state"], "Installed") << shown;
        EXPECT_TRUE(shown["disabled"].get<bool>()) << shown;
        EXPECT_EQ(shown["title"], std::string("In use for ") + role + ": choose another model first")
            << shown;
        EXPECT_EQ(shown["note"], std::string("In use for ") + role + ".") << shown;
    }
    EXPECT_EQ(result["embedding"]["state"], "Installed") << result;
    // Checked on disk after the program has ended, so a removal that began late would be seen too.
    EXPECT_TRUE(fs::exists(page.service() / "models/embedding" / kEmbeddingFile));
    EXPECT_TRUE(fs::exists(page.service() / "models/rename" / kRenameFile));
    // A model that is not in use goes as before.
    EXPECT_FALSE(result["spare"]["disabled"].get<bool>()) << result;
    EXPECT_FALSE(fs::exists(page.service() / "models/embedding" / kSpare));
}

// Both roles point to files that are not installed, while working online endpoints are configured.
// The program has to name the missing files and do nothing, rather than fall back to the endpoints
// and send the documents out.
TEST(Page, AChosenLocalModelMissingAtStartIsNamedAndNothingGoesOnline) {
    PageSession page;
    page.choose_local_models();  // neither file is installed
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    command::testing::write_docx(source / "letter.docx", {"A letter to the landlord about the heating."});
    command::testing::write_docx(source / "notes.docx", {"Notes from the parents' evening."});
    // This lock file and the hidden document after it begin with a dot, so the page should list
    // two of the four files. The driver waits for exactly two and fails otherwise.
    command::testing::write_docx(source / ".~lock.letter.docx#", {"lock"});
    command::testing::write_docx(source / ".hidden.docx", {"An editor's backup."});
    const fs::path target = page.home() / "archive";
    write_target(target);
    test_support::OpenAiFake online;
    constexpr std::string_view kDrive = R"JS(
  async function drive() {
    await until(() => document.documentElement.dataset.ready === "1", 20000, "the page");
    await until(() => $("model-missing").textContent.includes("not installed"), 20000, "the missing models");
    await refusedTargetAndRun("@SOURCE@", 2, "@TARGET@");
    $("models").querySelector("summary").click();
    await until(() => [...$("model-embedding").options].length > 0, 20000, "the choices");
    await sleep(5000);
    window.scrollTo(0, 0);
    report("RESULT", { missing: $("model-missing").textContent, naming: $("rename-state").textContent,
      sorting: $("embedding-state").textContent, target: $("target-error").textContent,
      run: $("run-state").textContent, docs: $("docs").children.length, start: $("model-start").hidden,
      choice: $("model-embedding").selectedOptions[0].textContent, rows: rows().length });
  }
)JS";
    page.start(kDrive, {{"@SOURCE@", source.string()}, {"@TARGET@", target.string()}},
               {{"LLM_ENDPOINT", online.url()},
                {"LLM_API_KEY", "key"},
                {"LLM_MODEL_NAME", "fake-chat"},
                {"EMBEDDING_ENDPOINT", online.url()},
                {"INFINITY_API_KEY", "key"},
                {"EMBEDDING_MODEL", "fake-embedding"}});
    const auto result = page.step("RESULT", std::chrono::seconds(90));
    page.screenshot("ui-e2e-missing-model.png");
    page.stop();
    ASSERT_TRUE(result.is_object());
    // The two sentences are put together once, since the page repeats them: below each other in
    // the notice, one after the other behind "Nothing was done.", and the sorting one alone at the
    // target.
    const std::string sorting_missing = "Sorting model " + std::string(kEmbeddingFile) +
                                        " is not installed: download it or choose another model.";
    const std::string naming_missing = "Naming model " + std::string(kRenameFile) +
                                       " is not installed: download it or choose another model.";
    EXPECT_EQ(result["missing"], naming_missing + "\n" + sorting_missing) << result;
    EXPECT_EQ(result["naming"], "Naming model: not installed") << result;
    EXPECT_EQ(result["sorting"], "Sorting model: not installed") << result;
    EXPECT_EQ(result["target"], "The folders are not prepared. " + sorting_missing) << result;
    EXPECT_EQ(result["run"], "Nothing was done. " + naming_missing + " " + sorting_missing) << result;
    EXPECT_EQ(result["rows"], 0) << result;
    // The driver reports the button's hidden flag under this name, so true means that no start is
    // offered.
    EXPECT_TRUE(result["start"].get<bool>()) << "a file that is not there is not offered a start";
    EXPECT_EQ(result["choice"], std::string(kEmbeddingFile) + " (not installed)") << result;
    EXPECT_EQ(result["docs"], 2) << "hidden files are left out";
    // The watched target's documents were not sent anywhere, and the choice is kept for the next run.
    EXPECT_TRUE(online.raw_requests().empty()) << online.raw_requests().front().head;
    const auto stored = nlohmann::json::parse(read_file(page.home() / kSelectedModels), nullptr, false);
    // The whole choice is compared, not just its type, so a program that replaced the missing
    // model or filled in other fields would fail.
    EXPECT_EQ(stored["selected_models"]["embedding"], PageSession::local_choice(kEmbeddingFile, "Embedding"))
        << stored;
    EXPECT_EQ(stored["selected_models"]["rename"], PageSession::local_choice(kRenameFile, "Rename"))
        << stored;
}

// Sorting only, into a target of two folders: what the page says and what Apply moves.
struct SortCase {
    // Becomes part of the test's name and of the screenshot's file name, so it may hold letters,
    // digits and underscores only.
    std::string name;
    bool endpoint_answers;  // else nothing listens at the embedding endpoint
    bool one_refused;       // the endpoint refuses to embed one of the three documents
    // How many of the three documents should be ticked and then moved; zero also stands for
    // folders that could not be prepared.
    std::size_t moved;
    std::string sort_error;  // the headline above the table
    std::string run_state;
    // Lets the test library print the case by its name instead of the bytes of the struct.
    friend void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }
};

class PageSorting : public ::testing::TestWithParam<SortCase> {};

// Runs once per case with the same three documents. The page's headline, its run state, the ticks
// and the files on disk all have to tell the same number of moved documents.
TEST_P(PageSorting, TheMessagesFollowWhatCanBeMoved) {
    const SortCase& c = GetParam();
    PageSession page;
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    command::testing::write_docx(source / "accounts.docx",
                                 {"Annual accounts and the balance sheet of 2023."});
    command::testing::write_docx(source / "soup.docx", {"A soup of carrots, lentils and ginger."});
    command::testing::write_docx(source / "invoice.docx", {"Invoice for the printer paper."});
    const fs::path target = page.home() / "archive";
    write_target(target);
    test_support::OpenAiFake online;
    if (c.one_refused) {
        online.server().on("POST", ".*/embeddings", [](const test_support::RecordedRequest& request) {
            // The word occurs in soup.docx and in none of the target's documents, so the folders
            // can be prepared and just that one document fails.
            if (request.body.find("lentils") != std::string::npos) {
                return test_support::OpenAiFake::error_reply(400, "this input is refused");
            }
            const auto input = nlohmann::json::parse(request.body)["input"];
            std::vector<std::vector<float>> vectors;
            // The input may be one text or a list of texts. A single one is wrapped into a list,
            // and the reply has a vector for each text in the order asked.
            for (const auto& text : input.is_array() ? input : nlohmann::json::array({input})) {
                vectors.push_back(test_support::OpenAiFake::vector_for(
                    text.is_string() ? text.get<std::string>() : text.dump()));
            }
            return test_support::Reply(200, test_support::OpenAiFake::embeddings_body(vectors));
        });
    }
    constexpr std::string_view kDrive = R"JS(
  async function drive() {
    await addDocuments("@SOURCE@", 3);
    $("sort-only").click();
    type("target-path", "@TARGET@");
    $("set-target").click();
    await until(() => $("target-progress-text").textContent === "Folders ready" || $("target-error").textContent,
                60000, "the folders");
    const result = await runAndApply();
    result.headline = ($("sort-error").querySelector(".headline") || { textContent: "" }).textContent;
    result.reasons = [...$("sort-error").querySelectorAll("li")].map((li) => li.textContent);
    result.progress = $("classify-progress-text").textContent;
    report("RESULT", result);
  }
)JS";
    // With nothing listening, the folders fail as well as the documents, which is the difference
    // between the two cases.
    const std::string endpoint =
        c.endpoint_answers ? online.url() : "http://127.0.0.1:" + std::to_string(closed_port());
    page.start(kDrive, {{"@SOURCE@", source.string()}, {"@TARGET@", target.string()}},
               {{"EMBEDDING_ENDPOINT", endpoint},
                {"INFINITY_API_KEY", "key"},
                {"EMBEDDING_MODEL", "fake-embedding"}});
    const auto result = page.step("RESULT", std::chrono::seconds(120));
    page.screenshot("ui-e2e-sort-" + c.name + ".png");
    page.stop();
    ASSERT_TRUE(result.is_object());
    const auto& proposed = result["proposed"];
    EXPECT_EQ(result["headline"], c.sort_error) << result;
    // Holds for these cases because the one that moves something is also the one whose endpoint
    // answers.
    EXPECT_EQ(result["progress"], c.moved ? "2 of 2 folders ready" : "0 of 2 folders ready") << result;
    EXPECT_EQ(proposed["runState"], c.run_state) << result;
    // The sentence that nothing moves comes once, and only when nothing does.
    const std::string box = proposed["sortError"].get<std::string>();
    // The first search must agree with whether anything moves; the second starts one character
    // further on and must find nothing, so the sentence stands there once.
    const auto said = box.find("no document will be moved");
    EXPECT_EQ(said != std::string::npos, c.moved == 0) << box;
    if (said != std::string::npos) {
        EXPECT_EQ(box.find("no document will be moved", said + 1), std::string::npos) << box;
    }
    EXPECT_FALSE(result["reasons"].empty()) << result;
    std::size_t ticked = 0;
    for (const auto& row : proposed["rows"]) {
        ticked += row["ticked"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(ticked, c.moved) << result;
    std::size_t moved = 0;
    // Counts the three sources by name anywhere below the target. The target's own documents carry
    // their folder's name and a number and are not counted.
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        const std::string name = entry.path().filename().string();
        moved += name == "accounts.docx" || name == "soup.docx" || name == "invoice.docx" ? 1 : 0;
    }
    EXPECT_EQ(moved, c.moved) << result;
    // The refused document has to stay where it was, which the count of moved files alone would
    // not show.
    if (c.one_refused) {
        EXPECT_TRUE(fs::exists(source / "soup.docx"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Page, PageSorting,
    ::testing::Values(SortCase{"one_fails", true, true, 2, "1 of 3 documents could not be sorted.",
                               "Done. Tick what you want and press Apply."},
                      SortCase{"all_fail", false, false, 0,
                               "Sorting failed, so no document will be moved: 3 of 3 documents could not be "
                               "sorted.",
                               "Done. Nothing can be applied."}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return info.param.name; });

TEST(Page, OnA1024By700ScreenNothingIsCutOffNamesAreCleanedUpAndAReportSendsTheNewPath) {
    // Declared before the session and so destroyed after it: the window's program ends while its
    // screen still exists.
    PrivateScreen screen("1024x700x24");
    ASSERT_FALSE(screen.display().empty());
    PageSession page;
    page.use_display(screen.display());
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    for (const auto& name : {"a.docx", "b.docx", "c.docx", "d.docx"}) {
        command::testing::write_docx(source / name, {std::string("The text of ") + name});
    }
    test_support::OpenAiFake chat;
    std::vector<test_support::Reply> answers;
    // A leading space has to go; "Bash  changelog  .DOCX" loses the spaces before its extension
    // and gets it in lower case but keeps the two inside; ".." leaves nothing; ".hidden report"
    // loses its dot and gains .docx. Which document gets which answer does not matter, as the
    // checks compare sets of names.
    for (const auto& answer : {" proven.docx", "Bash  changelog  .DOCX", "..", ".hidden report"}) {
        answers.push_back(test_support::Reply(200, test_support::OpenAiFake::completion_body(answer)));
    }
    chat.answer_chat(std::move(answers));
    constexpr std::string_view kDrive = R"JS(
  const fits = (id) => {
    const shown = typeof id === "string" ? $(id) : id;
    shown.scrollIntoView({ block: "nearest" });
    const r = shown.getBoundingClientRect();
    return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
  };
  async function drive() {
    await addDocuments("@SOURCE@", 4);
    const result = await runAndApply();
    result.report = fits(document.querySelector(".report-open"));
    result.wide = document.documentElement.scrollWidth;
    // A report after Apply sends the document where it is now.
    const renamed = [...$("results").tBodies[0].querySelectorAll("tr[data-src]")]
      .find((tr) => tr.querySelector(".proposal").textContent === "proven.docx");
    renamed.querySelector(".report-open").click();
    const form = renamed.nextElementSibling;
    form.querySelector(".report-send").click();
    await until(() => /^(Sent|Not sent)/.test(form.querySelector(".report-state").textContent), 30000, "the report");
    result.reportState = form.querySelector(".report-state").textContent;
    report("RESULT", result);
    await marker("@SHOT@");
    const top = { add: fits("add-path"), addFolder: fits("add-folder"), use: fits("set-target"),
      window: [window.outerWidth, window.outerHeight], screen: [screen.availWidth, screen.availHeight],
      inner: [window.innerWidth, document.documentElement.scrollWidth] };
    window.scrollTo(0, 0);
    report("TOP", top);
  }
)JS";
    // The driver scrolls back to the top after its first report, so it waits for this file until
    // the picture of the proposals is taken.
    const fs::path shot = page.home() / "top-shot";
    test_support::IssueReportFake trace;
    page.start(kDrive, {{"@SOURCE@", source.string()}, {"@SHOT@", shot.string()}},
               {{"LLM_ENDPOINT", chat.url()},
                {"LLM_API_KEY", "key"},
                {"LLM_MODEL_NAME", "fake-chat"},
                {"KELTRACE_URL_PREFIX", trace.url_prefix()},
                {"KELTRACE_TOKEN", "trace-token"}});
    const auto result = page.step("RESULT", std::chrono::seconds(90));
    page.screenshot("ui-e2e-1024x700-proposals.png");
    std::ofstream(shot) << "taken";
    const auto top = page.step("TOP", std::chrono::seconds(20));
    page.screenshot("ui-e2e-1024x700-top.png");
    page.stop();
    ASSERT_TRUE(top.is_object() && result.is_object());
    EXPECT_LE(top["window"][0].get<int>(), 1024) << top;
    EXPECT_LE(top["window"][1].get<int>(), 700) << top;
    // The content's width equals the window's just when nothing reaches beyond the right edge.
    EXPECT_EQ(top["inner"][0], top["inner"][1]) << "the page scrolls sideways: " << top;
    EXPECT_TRUE(top["add"].get<bool>() && top["addFolder"].get<bool>() && top["use"].get<bool>()) << top;
    EXPECT_TRUE(result["report"].get<bool>()) << result;
    EXPECT_EQ(result["wide"], top["inner"][0]) << result;
    // Each proposal shown as the name it becomes: trimmed, no leading dots, the extension once; a proposal
    // of dots leaves no name and is not applied.
    std::set<std::string> proposals;
    std::set<std::string> applied;
    // A row's proposal is collected whether or not it was applied, so the explanation for ".." is
    // among the proposals but has no file among the applied names.
    for (const auto& row : result["rows"]) {
        proposals.insert(row["proposal"].get<std::string>());
        if (row["applied"].get<bool>()) {
            applied.insert(fs::path(row["final"].get<std::string>()).filename().string());
        }
    }
    EXPECT_EQ(proposals, (std::set<std::string>{"proven.docx", "Bash  changelog.docx", "hidden report.docx",
                                                "No file name is left of the proposal \u201c..\u201d"}))
        << result;
    EXPECT_EQ(applied, (std::set<std::string>{"proven.docx", "Bash  changelog.docx", "hidden report.docx"}))
        << result;
    EXPECT_EQ(result["reportState"], "Sent. Thank you.") << result;
    std::set<std::string> uploaded;
    // An upload can have several parts, so the file names of all of them are gathered before the
    // document is looked for. It must appear under its new name, since the report was sent after
    // Apply.
    for (const auto& upload : trace.uploads()) {
        for (const auto& part : upload.parts) {
            uploaded.insert(part.file_name);
        }
    }
    EXPECT_TRUE(uploaded.contains("proven.docx")) << ::testing::PrintToString(uploaded);
    std::set<std::string> on_disk;
    for (const auto& entry : fs::directory_iterator(source)) {
        on_disk.insert(entry.path().filename().string());
    }
    // Three documents were renamed and the fourth kept its name, so there are still four; two
    // renames onto one name would have left fewer.
    EXPECT_EQ(on_disk.size(), 4u);
    for (const auto& name : applied) {
        EXPECT_TRUE(on_disk.contains(name)) << name;
    }
}

// The local model servers' state as the page shows it, and what is sent to their ports.

// A program of someone else's on loopback: counts what it is sent and answers embeddings of 1,024 values.
class ForeignServer {
  public:
    // The handlers take any path, so whatever the program might send as a GET or POST is counted.
    // The server binds and listens within the constructor's course, and the caller has to ask
    // bound() before relying on it.
    explicit ForeignServer(std::uint16_t port) {
        server_.Post(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            paths_.fetch_add(1);
            (void)request;
            response.set_content(test_support::OpenAiFake::embeddings_body({std::vector<float>(1024, 0.5f)}),
                                 "application/json");
        });
        server_.Get(R"(.*)", [this](const httplib::Request&, httplib::Response& response) {
            paths_.fetch_add(1);
            response.set_content("{\"status\":\"ok\"}", "application/json");
        });
        // Connections that the program's last server closed may hold the port in TIME_WAIT.
        server_.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Other programs' port probes hold it for a moment now and then.
        for (int attempt = 0; attempt < 30 && !bound_; ++attempt) {
            bound_ = server_.bind_to_port("127.0.0.1", port);
            if (!bound_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // Stops the server first, since the thread returns from listening just then; joining before
    // that would wait without end.
    ~ForeignServer() {
        server_.stop();
        thread_.join();
    }
    bool bound() const { return bound_; }
    int requests() const { return paths_.load(); }

  private:
    httplib::Server server_;
    // Atomic because the handlers count on the server's threads while the test reads the number on
    // its own.
    std::atomic<int> paths_{0};
    bool bound_ = false;
    std::thread thread_;
};

// The processes of a session's model servers (their command line names its service home), by id.
std::vector<pid_t> model_servers_of(const PageSession& page) {
    // Entries of /proc whose names are digits alone are processes, and the name is the process id;
    // the others are passed over.
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The arguments are separated by NUL bytes in this file. With spaces instead, the line can
        // be searched like ordinary text.
        std::string line = read_file(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        // The program name alone would also match the servers of another test or of the user. The
        // path of the session's models folder, given to the server as an argument, narrows it to
        // this session's own.
        if (line.find("llama-server") != std::string::npos &&
            line.find((page.service() / "models").string()) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Like a stored choice but with a size, and returned as text for store_choice(). The 402 MiB used
// below are 421,527,552 bytes, far more than the tiny file has, so the test also shows that the
// size need not match.
std::string catalogue_choice(std::string_view file, std::string_view role, std::uint64_t size) {
    nlohmann::json choice = PageSession::local_choice(file, role);
    choice["data"]["size"] = size;
    return choice.dump();
}

// Both arguments are JSON texts and are put into the file as they are, so they must be valid on
// their own. The naming choice comes first in the call, though the sorting one is written first.
void store_choice(PageSession& page, const std::string& rename, const std::string& embedding) {
    (void)page.dir().write(
        kSelectedModels, "{\"selected_models\":{\"embedding\":" + embedding + ",\"rename\":" + rename + "}}");
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Naming is online and works; sorting is local and its file is missing, so no server of the
// program holds the sorting port. Another server then takes that port, and its counter shows
// whether the program sends a document there. It would answer with vectors, so the mistake would
// otherwise look like success.
TEST(PageModels, NothingIsSentToTheSortingPortWhileOurServerForItDoesNotRun) {
    PageSession page;
    page.use_private_copy();
    store_choice(page, R"({"type":"Online"})", catalogue_choice(kEmbeddingFile, "Embedding", 402 * kMiB));
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    command::testing::write_docx(source / "letter.docx", {"A letter to the landlord about the heating."});
    command::testing::write_docx(source / "recipe.docx", {"Pasta with tomato sauce and basil."});
    const fs::path target = page.home() / "archive";
    write_target(target);
    test_support::OpenAiFake chat;
    chat.answer_chat({test_support::Reply(200, test_support::OpenAiFake::completion_body("Heating letter"))});
    // The page watches the target (profile sync embeds its documents), prepares it and sorts, the last two
    // asked of the commands themselves as well, past the page's own refusal.
    constexpr std::string_view kDrive = R"JS(
  function collect(command, args) {
    const events = [];
    const channel = new T.Channel();
    channel.onmessage = (event) => events.push(event);
    return T.invoke(command, Object.assign(args, { onEvent: channel }))
      .then((answer) => ({ answer, events }), (error) => ({ error: String(error), events }));
  }
  async function drive() {
    await marker("@MARKER@");
    await refusedTargetAndRun("@SOURCE@", 2, "@TARGET@");
    const prepared = await collect("embedding_dirs", { target: "@TARGET@" });
    const sorted = await collect("rename_and_classify", { source: ["@SOURCE@/letter.docx", "@SOURCE@/recipe.docx"],
      target: "@TARGET@", onlyClassify: false, renameTags: [] });
    await sleep(3000);
    window.scrollTo(0, 0);
    report("RESULT", { target: $("target-error").textContent, run: $("run-state").textContent, prepared, sorted,
      sorting: $("embedding-state").textContent });
  }
)JS";
    // The driver does nothing until this file exists, so no request can be made before the other
    // server has the port.
    const fs::path marker = page.home() / "port-taken";
    page.start(kDrive,
               {{"@SOURCE@", source.string()}, {"@TARGET@", target.string()}, {"@MARKER@", marker.string()}},
               {{"LLM_ENDPOINT", chat.url()}, {"LLM_API_KEY", "key"}, {"LLM_MODEL_NAME", "fake-chat"}});
    // Another program takes the port our sorting server would have, once the program has chosen it.
    const auto port = page.embedding_port();
    ASSERT_TRUE(port);
    // The program chose the port and wrote it down at its start but runs nothing on it while the
    // model is missing, so it can be bound here.
    ForeignServer foreign(*port);
    ASSERT_TRUE(foreign.bound()) << *port << "\n"
                                 << read_file(page.data() / "env") << "\n"
                                 <<
        [] {
            // Part of the message and so run just on failure: it lists the listening sockets, to
            // show who holds the port.
            auto run = test_support::run_program(test_support::ProgramRun("/usr/bin/ss", {"-ltnp"}));
            return run ? run->out : std::string();
        }();
    std::ofstream(marker) << "taken";
    const auto result = page.step("RESULT", std::chrono::seconds(120));
    page.screenshot("ui-e2e-port-taken.png");
    page.stop();
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(foreign.requests(), 0) << "nothing goes to a port on which no server of ours runs";
    const std::string missing = "the sorting model " + std::string(kEmbeddingFile) +
                                " is not installed: download it or choose another model";
    // The reply and the events are searched as one text, since the reason may stand in either.
    const std::string prepared = result["prepared"].dump();
    EXPECT_THAT(prepared, HasSubstr("dirFailed")) << prepared;
    EXPECT_THAT(prepared, HasSubstr(missing)) << prepared;
    const std::string sorted = result["sorted"].dump();
    EXPECT_THAT(sorted, HasSubstr(missing)) << sorted;
    // Naming, which is online, went on.
    EXPECT_THAT(sorted, HasSubstr("Heating letter")) << sorted;
    EXPECT_THAT(result["run"].get<std::string>(), HasSubstr("Sorting model " + std::string(kEmbeddingFile)))
        << result;
}

// The target is set while the sorting model is missing and is refused. Downloading the chosen file
// is then the only further action, and the program itself has to start the server, wait for it and
// prepare the refused target.
TEST(PageModels, AChosenSortingModelDownloadedIsStartedAndTheTargetPreparedWithoutAnotherClick) {
    PageSession page;
    page.use_private_copy();
    // As the page stores a choice: the installed record, with the catalogue's size.
    store_choice(page, R"({"type":"Online"})", catalogue_choice(kEmbeddingFile, "Embedding", 402 * kMiB));
    // Real model content this time, because the server has to load the downloaded file.
    const std::string model = read_file(fs::path(TESSARY_TINY_MODELS_DIR) / "embedding.gguf");
    const fs::path copy = page.dir().write("model-copy.gguf", model);
    (void)page.dir().write(".tessary/digests.json",
                           "{\"" + std::string(kEmbeddingFile) + "\": \"" + sha256_of(copy) + "\"}");
    // No pause between the pieces: this test does not watch the progress.
    SlowModelSite site(std::chrono::milliseconds(0));
    site.put(std::string(kEmbeddingFile), model);
    site.start();
    const fs::path target = page.home() / "archive";
    write_target(target);
    constexpr std::string_view kDrive = R"JS(
  const row = (file) => $("catalogue-embedding").querySelector('tr[data-model="' + file + '"]');
  async function drive() {
    await until(() => document.documentElement.dataset.ready === "1", 20000, "the page");
    type("target-path", "@TARGET@");
    $("set-target").click();
    await until(() => $("target-error").textContent.includes("not installed"), 20000, "the refusal");
    const refused = $("target-error").textContent;
    $("models").querySelector("summary").click();
    await until(() => row("@FILE@"), 20000, "the catalogue");
    row("@FILE@").querySelector("button").click();
    await until(() => $("target-progress-text").textContent === "Folders ready" ||
                      ($("target-error").textContent && $("target-error").textContent !== refused), 120000,
                "the folders");
    $("models").open = false;
    window.scrollTo(0, 0);
    report("RESULT", { refused, error: $("target-error").textContent, progress: $("target-progress-text").textContent,
      state: $("model-state").textContent, sorting: $("embedding-state").textContent,
      installed: row("@FILE@").children[2].textContent });
  }
)JS";
    page.start(kDrive, {{"@TARGET@", target.string()}, {"@FILE@", std::string(kEmbeddingFile)}},
               {{"TESSARY_MODEL_SITE", site.url()}});
    const auto result = page.step("RESULT", std::chrono::seconds(180));
    page.screenshot("ui-e2e-downloaded-in-use.png");
    // Asked before stop(), since the server ends with the program.
    const auto port = page.embedding_port();
    const bool running = port && healthy(*port);
    page.stop();
    ASSERT_TRUE(result.is_object());
    EXPECT_THAT(result["refused"].get<std::string>(), HasSubstr("is not installed")) << result;
    EXPECT_EQ(result["installed"], "Installed") << result;
    EXPECT_EQ(result["progress"], "Folders ready") << result;
    EXPECT_EQ(result["error"], "") << result;
    EXPECT_EQ(result["state"], "In use.") << result;
    EXPECT_TRUE(running) << "the downloaded model's server answers";
}

// Covers both directions: servers that vanish must be shown as stopped, and a start followed at
// once by a new target must wait for a server that is not listening yet. The private wrapper makes
// that gap six seconds long on every start.
TEST(PageModels, ServersKilledDuringARunAreShownStoppedAndAfterStartTheTargetWaitsForTheSlowServer) {
    PageSession page;
    // A server that listens only six seconds after it was started, as a large model that loads.
    page.use_private_copy("sleep 6\nexec \"$REAL_LLAMA_SERVER\" \"$@\"\n");
    page.copy_tiny_models();
    page.choose_local_models();
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    // The number has to agree with the count the driver waits for in addDocuments().
    for (int i = 0; i < 20; ++i) {
        command::testing::write_docx(
            source / ("note" + std::to_string(i) + ".docx"),
            {"Note number " + std::to_string(i) + " about the garden and the roses."});
    }
    const fs::path target = page.home() / "archive";
    write_target(target);
    constexpr std::string_view kDrive = R"JS(
  const pills = () => ({ naming: $("rename-state").textContent, sorting: $("embedding-state").textContent,
    start: !$("servers-start").hidden });
  async function drive() {
    await until(() => document.documentElement.dataset.ready === "1", 20000, "the page");
    await until(() => $("model-state").textContent === "In use.", 90000, "the servers");
    await addDocuments("@SOURCE@", 20);
    // The pills follow the servers every 2 s: right after "In use." a click can still meet a server that
    // is not yet seen alive, and the page then refuses the run and says so; the next click runs. The tiny
    // models name twenty notes in less time than a poll takes, so the page's "Working…" is watched for,
    // not polled.
    let working = false;
    new MutationObserver(() => { working = working || $("run-state").textContent === "Working…"; })
      .observe($("run-state"), { childList: true, characterData: true, subtree: true });
    for (let tries = 1; !working; ++tries) {
      $("run").click();
      try {
        await until(() => working, 3000, "the run");
      } catch (error) {
        if (tries === 5) { throw error; }
      }
    }
    report("RUNNING", pills());
    await marker("@KILLED@");
    const killed = Date.now();
    await until(() => /stopped/.test(pills().naming) && /stopped/.test(pills().sorting) && pills().start, 20000,
                "the stopped servers");
    const stopped = Object.assign(pills(), { ms: Date.now() - killed });
    window.scrollTo(0, 0);
    report("STOPPED", stopped);
    await marker("@SHOT@");
    await until(() => !$("run").disabled, 120000, "the end of the run");
    $("servers-start").click();
    type("target-path", "@TARGET@");
    $("set-target").click();
    await until(() => $("target-progress-text").textContent === "Folders ready" || $("target-error").textContent,
                120000, "the folders");
    report("TARGET", { error: $("target-error").textContent, progress: $("target-progress-text").textContent,
      state: $("model-state").textContent, pills: pills() });
  }
)JS";
    // Two signals to the page: the first says that the servers are gone and starts its clock, the
    // second that the picture is taken and the servers may be started again.
    const fs::path killed = page.home() / "killed";
    const fs::path shot = page.home() / "shot";
    page.start(kDrive, {{"@SOURCE@", source.string()},
                        {"@TARGET@", target.string()},
                        {"@KILLED@", killed.string()},
                        {"@SHOT@", shot.string()}});
    ASSERT_FALSE(page.step("RUNNING", std::chrono::seconds(120)).is_null());
    // Taken once a run is under way, when the naming and the sorting server are both up. The
    // wrapper has turned into the real server by then, so the ids found are the servers' own.
    const auto servers = model_servers_of(page);
    EXPECT_EQ(servers.size(), 2u);
    // SIGKILL cannot be caught, so the servers end without a word to the program, which has to
    // notice their absence by itself.
    for (pid_t pid : servers) {
        ::kill(pid, SIGKILL);
    }
    std::ofstream(killed) << "killed";
    const auto stopped = page.step("STOPPED", std::chrono::seconds(30));
    page.screenshot("ui-e2e-servers-stopped.png");
    std::ofstream(shot) << "taken";
    // The wait is long because it covers the rest of the run, the slow start of both servers and
    // the preparation of the folders.
    const auto prepared = page.step("TARGET", std::chrono::seconds(200));
    page.stop();
    ASSERT_TRUE(stopped.is_object() && prepared.is_object());
    // The page looks every two seconds, so five seconds leave room for two looks.
    EXPECT_LT(stopped["ms"].get<int>(), 5000) << stopped;
    EXPECT_EQ(stopped["naming"], "Naming model: stopped") << stopped;
    EXPECT_EQ(stopped["sorting"], "Sorting model: stopped") << stopped;
    EXPECT_TRUE(stopped["start"].get<bool>()) << stopped;
    // Start, then at once the target: its preparation waited for the server that listens late.
    EXPECT_EQ(prepared["progress"], "Folders ready") << prepared;
    EXPECT_EQ(prepared["error"], "") << prepared;
    EXPECT_EQ(prepared["state"], "In use.") << prepared;
}

// The damage is in the naming model alone, and the page has to tell it apart from a missing file:
// it names the file, gives the server's reason, refuses the run and offers the download.
TEST(PageModels, ATruncatedModelFileIsShownDamagedWithTheServersReasonAndNoRunStartsOnIt) {
    PageSession page;
    page.use_private_copy();
    page.copy_tiny_models();
    // Cuts this session's copy to 20,000 bytes. The file is still found under its name, so the
    // fault appears when the server tries to load it.
    fs::resize_file(page.service() / "models/rename" / kRenameFile, 20000);
    page.choose_local_models();
    const fs::path source = page.home() / "inbox";
    fs::create_directories(source);
    command::testing::write_docx(source / "letter.docx", {"A letter to the landlord about the heating."});
    constexpr std::string_view kDrive = R"JS(
  const row = (file) => $("catalogue-rename").querySelector('tr[data-model="' + file + '"]');
  async function drive() {
    await until(() => document.documentElement.dataset.ready === "1", 20000, "the page");
    await until(() => $("model-state").textContent.includes("damaged"), 60000, "the damaged file");
    await addDocuments("@SOURCE@", 1);
    $("run").click();
    await until(() => $("run-state").textContent.startsWith("Nothing was done"), 20000, "the refusal");
    $("models").querySelector("summary").click();
    await until(() => row("@FILE@"), 20000, "the catalogue");
    const button = row("@FILE@").querySelector("button");
    window.scrollTo(0, 0);
    report("RESULT", { state: $("model-state").textContent, missing: $("model-missing").textContent,
      naming: $("rename-state").textContent, run: $("run-state").textContent, rows: rows().length,
      file: row("@FILE@").children[2].textContent, action: button.textContent, disabled: button.disabled });
  }
)JS";
    page.start(kDrive, {{"@SOURCE@", source.string()}, {"@FILE@", std::string(kRenameFile)}});
    const auto result = page.step("RESULT", std::chrono::seconds(120));
    page.screenshot("ui-e2e-damaged-model.png");
    page.stop();
    ASSERT_TRUE(result.is_object());
    // The page words the fault alike in the notice and behind "Nothing was done.", so both are
    // checked against this start.
    const std::string damaged = "Naming model " + std::string(kRenameFile) + " is damaged";
    EXPECT_THAT(result["missing"].get<std::string>(), HasSubstr(damaged)) << result;
    // The server's own reason comes with it.
    EXPECT_THAT(result["missing"].get<std::string>(), HasSubstr("error loading model")) << result;
    EXPECT_THAT(result["state"].get<std::string>(), HasSubstr(std::string(kRenameFile) + " is damaged"))
        << result;
    EXPECT_EQ(result["naming"], "Naming model: damaged") << result;
    EXPECT_THAT(result["run"].get<std::string>(), ::testing::StartsWith("Nothing was done. " + damaged))
        << result;
    // The refusal came before the run, so the table has no row for the document.
    EXPECT_EQ(result["rows"], 0) << result;
    // Offered for download again, though it is the one chosen.
    EXPECT_EQ(result["file"], "Damaged") << result;
    EXPECT_EQ(result["action"], "Download") << result;
    // A sound model in use has its button disabled. For a damaged one that would block the way to
    // replace it, so here the button has to work.
    EXPECT_FALSE(result["disabled"].get<bool>()) << result;
}

}  // namespace
