// Runs tessary-invoke for the command tests: a private HOME with its data, configuration and service
// directories, the telemetry endpoint on a loopback fake, and documents made at test time.
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_program.hpp"
#include "test_support/telemetry_fake.hpp"
#include "test_support/temp_dir.hpp"
#include "util/zip.hpp"

namespace command::testing {

// A DOCX holding one paragraph per text.
inline void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const auto& text : paragraphs) {
        // Each text goes into the markup exactly as given, so it must already be valid XML
        // character data. For {"a", "b"} the body becomes two sibling w:p elements, and an empty
        // list gives a document with no paragraphs.
        body += "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
    }
    // The three parts depend on each other by path: the relationship part points at
    // word/document.xml, and the content-type override names that same part, so renaming the entry
    // means changing all three places.
    const std::pair<std::string, std::string> entries[] = {
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
        {"word/document.xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
             body + "</w:body></w:document>"},
    };
    auto zip = util::ZipWriter::create(path);
    // A fatal assertion only returns from this helper; the calling test carries on unless it
    // checks for the failure itself.
    ASSERT_TRUE(zip) << zip.error();
    for (const auto& [name, content] : entries) {
        ASSERT_TRUE(zip->start_entry(name, content.size()));
        ASSERT_TRUE(zip->write(content));
    }
    ASSERT_TRUE(zip->finish());
}

// The initial exit_code of -1 survives when the program could not be run, so a test that expects 0
// also fails in that case.
struct InvokeResult {
    int exit_code = -1;
    std::vector<nlohmann::json> lines;  // standard output, one JSON value per line
    std::vector<std::string> raw;       // the same lines as written
    std::string out;
    std::string err;
};

// GoogleTest builds a new fixture object for each test, so no test sees the home directory or
// telemetry fake of another.
class InvokeFixture : public ::testing::Test {
  protected:
    std::filesystem::path home() const { return dir_.path(); }
    // Must stay below the XDG_DATA_HOME set in env(), or tests would look in a different place
    // from the one the program is told to use.
    std::filesystem::path data() const { return home() / ".local/share/com.kvrn.tessary"; }
    std::filesystem::path service() const { return home() / ".tessary"; }

    std::map<std::string, std::string> env() const {
        return {{"HOME", home().string()},
                {"XDG_DATA_HOME", (home() / ".local/share").string()},
                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                {"XDG_CACHE_HOME", (home() / ".cache").string()},
                {"XDG_DOWNLOAD_DIR", (home() / "Downloads").string()},
                {"KEL_SERVICE_HOME", service().string()},
                {"KEL_CONFIG_PATH", (home() / ".kel_config").string()},
                {"NO_COLOR", "1"},
                {"LLAMA_ARG_THREADS", "2"},
                {"ROZEVODER_TELEMETRY_URL_PREFIX", telemetry_.url_prefix()},
                {"TELEMETRY_TOKEN", "telemetry-token"}};
    }

    InvokeResult invoke(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        test_support::ProgramRun run(TESSARY_INVOKE_BINARY, args);
        run.env = env();
        // Entries in extra win over the defaults: passing {"NO_COLOR", ""} replaces the "1" from
        // env(), while new names are simply added.
        for (auto& [name, value] : extra) {
            run.env[name] = std::move(value);
        }
        run.cwd = home();
        run.limit = limit;
        InvokeResult result;
        auto done = test_support::run_program(run);
        if (!done) {
            // The failure is non-fatal because ASSERT macros cannot be used in a function that
            // returns a value; the caller gets the default result.
            ADD_FAILURE() << done.error();
            return result;
        }
        result.exit_code = done->exit_code;
        result.out = done->out;
        result.err = done->err;
        std::istringstream lines(done->out);
        std::string line;
        while (std::getline(lines, line)) {
            // With exceptions turned off, a line that is not JSON becomes a discarded value
            // instead of throwing. One entry is still added to both vectors, so lines[i] and
            // raw[i] describe the same line.
            result.lines.push_back(nlohmann::json::parse(line, nullptr, false));
            result.raw.push_back(line);
        }
        return result;
    }

    test_support::TempDir dir_{"tessary-invoke-"};
    test_support::TelemetryFake telemetry_;
};

}  // namespace command::testing
