#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/process.hpp"
#include "invoke_support.hpp"
#include "test_support/files.hpp"
#include "test_support/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

constexpr std::string_view kEmbeddingFile = "bge-m3-Q4_0.gguf";
constexpr std::string_view kRenameFile = "scrivel-20250519-0.6B-dpo_Q4_0.gguf";

// Drives the page as a user would: fields filled and buttons clicked through DOM events. It waits for the
// marker file before "Rename and sort", then reports every row as the page shows it through the log.
constexpr std::string_view kDriver = R"JS(
(function () {
  const T = window.__TESSARY__;
  const $ = (id) => document.getElementById(id);
  const log = (message) => T.invoke("plugin:log|log", { level: 3, message });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(test, limit) {
    const end = Date.now() + limit;
    while (!test()) {
      if (Date.now() > end) { throw new Error("timed out"); }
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
  async function drive() {
    await until(() => document.documentElement.dataset.ready === "1", 20000);
    type("doc-path", "@SOURCE@");
    $("add-path").click();
    await until(() => $("docs").children.length === 6, 10000);
    $("tags").querySelector('[data-tag="title"]').click();
    type("target-path", "@TARGET@");
    $("set-target").click();
    $("models").querySelector("summary").click();
    await until(() => [...$("model-rename").options].some((o) => o.value === "local:@RENAME@") &&
                      [...$("model-embedding").options].some((o) => o.value === "local:@EMBEDDING@"), 20000);
    choose("model-rename", "local:@RENAME@");
    choose("model-embedding", "local:@EMBEDDING@");
    $("model-apply").click();
    await until(() => $("model-state").textContent === "In use.", 30000);
    log("E2E-MODELS-CHOSEN");
    let go = false;
    while (!go) {
      go = await T.invoke("plugin:fs|exists", { path: "@MARKER@" });
      if (!go) { await sleep(200); }
    }
    $("run").click();
    await until(() => /^(Done|Sorting stopped)/.test($("run-state").textContent), 40000);
    const runState = $("run-state").textContent;
    if (!$("apply").disabled) {
      $("apply").click();
      await until(() => $("run-state").textContent.startsWith("Applied."), 20000);
    }
    const rows = [...$("results").tBodies[0].querySelectorAll("tr[data-src]")].map((tr) => ({
      src: tr.dataset.src,
      proposal: tr.querySelector(".proposal").textContent,
      renamed: tr.querySelector(".proposal").classList.contains("ok"),
      folder: tr.querySelector(".folder").title || "",
      sorted: tr.querySelector(".folder").classList.contains("ok"),
      final: tr.querySelector(".final").textContent,
      applied: tr.querySelector(".final").classList.contains("ok"),
    }));
    $("results-title").scrollIntoView();
    log("E2E-RESULT " + JSON.stringify({ runState, rows }));
  }
  drive().catch((e) => log("E2E-FAILED " + String(e)));
})();
)JS";

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

void write_pdf(const fs::path& path, const std::vector<std::string>& lines) {
    std::string page = "%%MediaBox 0 0 595 842\n%%Font F1 Helvetica\n";
    int y = 760;
    for (const auto& line : lines) {
        page += "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + line + ") Tj ET\n";
        y -= 20;
    }
    const fs::path content = path.string() + ".txt";
    std::ofstream(content) << page;
    auto made = test_support::run_program(
        test_support::ProgramRun("/usr/bin/mutool", {"create", "-o", path.string(), content.string()}));
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    fs::remove(content);
}

std::optional<std::uint16_t> env_port(const std::string& env_text, const std::string& key) {
    std::smatch match;
    if (std::regex_search(env_text, match, std::regex(key + "=http://127\\.0\\.0\\.1:(\\d+)"))) {
        return static_cast<std::uint16_t>(std::stoi(match[1].str()));
    }
    return std::nullopt;
}

// What the page logged, and the errors.
std::string page_lines(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        if (line.find("webview") != std::string::npos || line.find("ERROR") != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

bool healthy(std::uint16_t port) {
    common::http_client::Client client;
    common::http_client::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.total_timeout = std::chrono::milliseconds(1000);
    auto response = client.perform(request);
    return response && response->status == 200;
}

TEST(Page, EndToEndRenameAndSortThroughThePage) {
    const auto started = std::chrono::steady_clock::now();
    test_support::TempDir dir("tessary-e2e-");
    const fs::path home = dir.path();
    const fs::path service = home / ".tessary";
    const fs::path models = TESSARY_TINY_MODELS_DIR;
    fs::create_directories(service / "models/embedding");
    fs::create_directories(service / "models/rename");
    fs::copy_file(models / "embedding.gguf", service / "models/embedding" / kEmbeddingFile);
    fs::copy_file(models / "chat.gguf", service / "models/rename" / kRenameFile);

    const fs::path source = home / "inbox";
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
    std::map<fs::path, std::string> originals;
    for (const auto& entry : fs::directory_iterator(source)) {
        originals[entry.path().filename()] = read_file(entry.path());
    }

    const fs::path target = home / "archive";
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

    const fs::path marker = home / "servers-ready";
    const fs::path script =
        dir.write("driver.js", replaced(std::string(kDriver), {{"@SOURCE@", source.string()},
                                                               {"@TARGET@", target.string()},
                                                               {"@RENAME@", std::string(kRenameFile)},
                                                               {"@EMBEDDING@", std::string(kEmbeddingFile)},
                                                               {"@MARKER@", marker.string()}}));
    // The stored selection names both local models, so that the page lists them even where the installed
    // models cannot be listed.
    const auto local = [](std::string_view file, std::string_view role) {
        return "{\"type\": \"Local\", \"data\": {\"name\": \"" + std::string(file) +
               "\", \"sha256\": \"\", \"size\": 0, \"type\": \"" + std::string(role) + "\"}}";
    };
    (void)dir.write(".local/share/com.kvrn.tessary/selected_model.json",
                    "{\"selected_models\": {\"embedding\": " + local(kEmbeddingFile, "Embedding") +
                        ", \"rename\": " + local(kRenameFile, "Rename") + "}}");

    test_support::TelemetryFake telemetry;
    const fs::path out = home / "stdout.txt";
    common::process::Command command(TESSARY_BINARY);
    command.env("HOME", home.string())
        .env("XDG_DATA_HOME", (home / ".local/share").string())
        .env("XDG_CONFIG_HOME", (home / ".config").string())
        .env("XDG_CACHE_HOME", (home / ".cache").string())
        .env("XDG_DOWNLOAD_DIR", (home / "Downloads").string())
        .env("KEL_SERVICE_HOME", service.string())
        .env("KEL_CONFIG_PATH", (home / ".kel_config").string())
        .env("LLAMA_ARG_THREADS", "2")
        .env("TEMPERATURE", "1.0")
        .env("LLM_OUTPUT_MAX_TOKEN", "6")
        .env("NO_AT_BRIDGE", "1")
        .env("DBUS_SESSION_BUS_ADDRESS", "disabled:")
        .env("NO_COLOR", "1")
        .env("ROZEVODER_TELEMETRY_URL_PREFIX", telemetry.url_prefix())
        .env("TESSARY_UI_TEST_SCRIPT", script.string())
        .current_dir(home)
        .set_stdin(common::process::Stdio::null())
        .set_stdout(common::process::Stdio::file(out))
        .set_stderr(common::process::Stdio::file(home / "stderr.txt"))
        .kill_on_drop();
    auto child = common::process::spawn(command);
    ASSERT_TRUE(child);

    const auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    };
    ASSERT_TRUE(wait_for([&] { return read_file(out).find("E2E-MODELS-CHOSEN") != std::string::npos; },
                         std::chrono::seconds(40)))
        << page_lines(read_file(out)) << read_file(home / "stderr.txt");
    const std::string env_text = read_file(home / ".local/share/com.kvrn.tessary/env");
    const auto rename_port = env_port(env_text, "LOCAL_LLM_ENDPOINT");
    const auto embedding_port = env_port(env_text, "LOCAL_EMBEDDING_ENDPOINT");
    ASSERT_TRUE(rename_port && embedding_port) << env_text;
    ASSERT_TRUE(wait_for([&] { return healthy(*rename_port) && healthy(*embedding_port); },
                         std::chrono::seconds(30)));
    std::ofstream(marker) << "go";

    std::string result_line;
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string text = read_file(out);
            const auto at = text.find("E2E-RESULT ");
            const auto failed = text.find("E2E-FAILED");
            if (failed != std::string::npos) {
                result_line = text.substr(failed, text.find('\n', failed) - failed);
                return true;
            }
            if (at == std::string::npos || text.find('\n', at) == std::string::npos) {
                return false;
            }
            result_line = text.substr(at + 11, text.find('\n', at) - at - 11);
            return true;
        },
        std::chrono::seconds(60)));
    // The page repaints the window after its last change; give it the moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    auto shot = test_support::run_program(test_support::ProgramRun(
        "/usr/bin/import", {"-window", "root", (fs::current_path() / "ui-e2e.png").string()}));
    EXPECT_TRUE(shot && shot->exit_code == 0) << (shot ? shot->err : shot.error());
    ASSERT_EQ(result_line.find("E2E-FAILED"), std::string::npos) << result_line;
    (void)child->kill(SIGTERM);
    (void)child->wait_for(std::chrono::seconds(20));

    const auto result = nlohmann::json::parse(result_line, nullptr, false);
    ASSERT_TRUE(result.is_object()) << result_line;
    const auto& rows = result["rows"];
    ASSERT_EQ(rows.size(), 6u) << result.dump();
    std::size_t renamed = 0;
    std::size_t sorted = 0;
    std::map<fs::path, std::string> seen;
    for (const auto& row : rows) {
        const fs::path src = row["src"].get<std::string>();
        ASSERT_TRUE(originals.contains(src.filename())) << row.dump();
        fs::path final_path = src;
        if (row["applied"].get<bool>()) {
            final_path = row["final"].get<std::string>();
        }
        ASSERT_TRUE(fs::exists(final_path)) << row.dump();
        seen[src.filename()] = read_file(final_path);
        if (row["renamed"].get<bool>() && row["applied"].get<bool>()) {
            ++renamed;
            std::string stem = row["proposal"].get<std::string>();
            const std::string ext = src.extension().string();
            EXPECT_TRUE(final_path.filename().string().ends_with(ext)) << row.dump();
            // The proposal, cleaned, with the extension kept (a proposal ending in another extension has it
            // replaced).
            const std::string name = final_path.filename().string();
            EXPECT_EQ(name.substr(0, std::min(name.size() - ext.size(), stem.size())),
                      stem.substr(0, std::min(name.size() - ext.size(), stem.size())))
                << row.dump();
        }
        if (row["sorted"].get<bool>() && row["applied"].get<bool>()) {
            ++sorted;
            EXPECT_EQ(final_path.parent_path(), fs::path(row["folder"].get<std::string>())) << row.dump();
        }
    }
    for (const auto& [name, content] : originals) {
        EXPECT_EQ(seen[name], content) << name;
    }
    EXPECT_GE(renamed, 1u) << result.dump();
    EXPECT_GE(sorted, 1u) << result.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
