// carrisk FILE: prints the text of one document, then the time the work took. Exits 1 when the document
// cannot be read or parsed.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "carrisk/carrisk.hpp"
#include "carrisk/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace {

// Differs from 1 (document failed) and 2 (bad command line), so a caller can tell a crash from an
// ordinary failure.
constexpr int kAbnormalStop = 101;

// Log lines share standard output with the document text. At the default level of error, the info
// line in `run` stays out of it.
void install_logger() {
    common::log::init({.filter = common::log::Filter::from_env("CARRISK_LOG", common::log::Level::error),
                       .sinks = {common::log::console_sink(common::log::Stream::standard_output,
                                                           common::log::Color::unless_no_color)},
                       .format = {}});
}

int run(int argc, char** argv) {
    install_logger();

    CLI::App app{
        "Text-extraction service of the Tessary document tools: prints the text of a DOCX, PDF or picture.",
        "carrisk"};
    app.set_version_flag("-V,--version", "carrisk 0.1.0");
    std::string file;
    app.add_option("file", file, "Path to the document file")->required()->type_name("FILE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // `exit` prints the help, version or error text and returns 0 for the first two. The
        // library's various error codes are all folded into 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    // The time covers reading and parsing but not argument handling or printing. A steady clock
    // keeps it right if the system time is changed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    const auto ext = carrisk::file_extension(file);
    if (!ext) {
        std::cerr << "Error: " << carrisk::DocParseError::parse("Invalid file extension").debug() << "\n";
        return 1;
    }
    const carrisk::Preset preset = carrisk::Preset::command_line();
    auto bytes = carrisk::read_file(file, preset.max_file_bytes);
    if (!bytes) {
        std::cerr << "Error: " << bytes.error().debug() << "\n";
        return 1;
    }
    common::log::info("carrisk", "Processing file: {}", file);
    auto text = carrisk::dispatch_document(carrisk::byte_span(*bytes), *ext, preset);
    // A parse failure becomes the printed result, on standard output and followed by the time,
    // unlike the earlier failures, which go to standard error. Moving the string out leaves `text`
    // still holding a value, so the exit status below can test it.
    const std::string result =
        text ? std::move(*text) : "Failed to parse document: " + text.error().to_string();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    std::cout << result << "\n"
              << "\nProcessing time: "
              << common::text::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                                               2)
              << "\n"
              << std::flush;
    return text ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Covers what the catch below cannot: exceptions not derived from `std::exception`, and those
    // escaping another thread. `_Exit` ends the process at once, without running static
    // destructors.
    std::set_terminate([] {
        std::cerr << "carrisk stopped abnormally\n";
        std::_Exit(kAbnormalStop);
    });
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "carrisk stopped abnormally: " << e.what() << "\n";
        return kAbnormalStop;
    }
}
