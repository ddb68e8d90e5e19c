// quenda: document trees of PDF and Word documents, locally or through the document-analysis service.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "common/async.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "quenda/cli.hpp"
#include "quenda/parse_doc.hpp"

namespace {

void install_logger(common::log::Stream stream) {
    common::log::init({.filter = common::log::Filter::parse("info", common::log::Level::info),
                       .sinks = {common::log::console_sink(stream, common::log::Color::unless_no_color)},
                       .format = {}});
}

boost::asio::awaitable<int> quenda_async_main(std::vector<std::string> argv) {
    quenda::set_default_env_vars();
    ::setenv("ORT_LOGGING_LEVEL", "2", 1);
    install_logger(common::log::Stream::standard_output);
    auto parsed = quenda::quenda_args_from_command_line(argv);
    if (auto* exit = std::get_if<common::cli::ParseExit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        co_return exit->status;
    }
    // Read once here, before any document's task runs: changing the environment while other threads
    // read it is not safe. Variables already set keep their values.
    (void)common::env::load_nearest(".env");
    // Printed trees keep standard output to themselves.
    co_return co_await quenda::quenda_run(std::get<quenda::Args>(std::move(parsed)), quenda::parse_doc,
                                          [] { install_logger(common::log::Stream::standard_error); });
}

}  // namespace

int main(int argc, char** argv) {
    // Page images, model tensors and activations (megabytes each) are made and dropped on many threads. In
    // an allocator arena per thread their freed space piled up from document to document (twice the peak
    // over a batch of PDFs); two arenas reuse it. Mapping such buffers one by one instead costs more time
    // than it saves: every page faults them in again.
    mallopt(M_ARENA_MAX, 2);
    std::vector<std::string> args(argv, argv + argc);
    try {
        common::Runtime::global();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    try {
        const int status = common::block_on(quenda_async_main(std::move(args)));
        std::fflush(stdout);
        // A local parse that ran out of time is still at work on the blocking pool; the run is complete
        // without it, and ending normally would wait for it.
        if (quenda::local_parses_running()) {
            std::fflush(stderr);
            std::_Exit(status);
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
