// Helpers shared by this module's tests: fixtures, a temporary directory, captured log events, a fake OCR
// engine and DOCX packages built in memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context.hpp"
#include "log.hpp"
#include "ocr_engine.hpp"
#include "test_support/temp_dir.hpp"

namespace carrisk::testing {

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(CARRISK_FIXTURES) / name;
}

// Small hostile files kept in the source tree.
inline std::filesystem::path testdata(const std::string& name) {
    return std::filesystem::path(CARRISK_TESTDATA) / name;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

using TempDir = ::test_support::TempDir;

// Records every event at or above `level` for the life of the object.
class [[nodiscard]] LogCapture {
  public:
    explicit LogCapture(log::Level level = log::Level::trace) : capture_(level_directive(level)) {}
    std::vector<common::log::Record> lines() const { return capture_.records(); }
    bool has(log::Level level, std::string_view message_start) const {
        for (const auto& l : lines())
            if (l.level == level && l.message.rfind(message_start, 0) == 0)
                return true;
        return false;
    }

  private:
    static std::string level_directive(log::Level level) {
        std::string text(common::log::to_string(level));
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    common::log::Capture capture_;
};

// Answers from a script keyed by image file name; records what it was asked.
class FakeEngine : public ocr::Engine {
  public:
    struct Call {
        std::filesystem::path path;
        std::string language;
        int ppi;
    };
    std::map<std::string, tl::expected<std::string, std::string>> answers;
    std::string fallback;
    std::function<void(const std::filesystem::path&)> on_call;
    std::vector<Call> calls;

    [[nodiscard]] tl::expected<std::string, std::string> recognize(const std::filesystem::path& png,
                                                                   std::string_view language,
                                                                   int ppi) override {
        calls.push_back({png, std::string(language), ppi});
        if (on_call)
            on_call(png);
        if (auto it = answers.find(png.filename().string()); it != answers.end())
            return it->second;
        return fallback;
    }
};

inline Context fake_context(FakeEngine& engine, const std::filesystem::path& root,
                            const Preset& preset = Preset::command_line()) {
    Context context;
    context.preset = preset;
    context.engine = &engine;
    context.ocr_root = root;
    return context;
}

// A ZIP package from (name, content) pairs, written with libarchive.
inline std::vector<std::uint8_t> zip_package(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::size_t total = 4096;
    for (const auto& [name, content] : parts)
        total += content.size() + name.size() + 512;
    std::vector<std::uint8_t> out(total);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const auto& [name, content] : parts) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// A DOCX package whose body holds `body_xml` (WordprocessingML under the prefix w:).
inline std::vector<std::uint8_t> docx_with_body(const std::string& body_xml) {
    const std::string rels =
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)"
        R"(officeDocument" Target="word/document.xml"/></Relationships>)";
    const std::string document =
        R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
        "<w:body>" +
        body_xml + "</w:body></w:document>";
    return zip_package({{"_rels/.rels", rels}, {"word/document.xml", document}});
}

// The matchers the parser tests use, so that `using namespace carrisk::testing;` brings a test all it needs.
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

}  // namespace carrisk::testing
