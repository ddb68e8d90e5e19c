/*
 * Turns command-line arguments into a request for the router and prints the answer in the form of
 * an HTTP/1.1 message. The parser collects headers and a body, then print_response runs the
 * request through the router and passes the result to print_answer. The exit code is handed back
 * through a reference, so that variable must outlive the coroutine.
 */
#include "server/route_cli.hpp"

#include <iostream>

#include "common/fs.hpp"

namespace server::route_cli {

namespace http = common::http;

// Far above any upload limit the router accepts.
constexpr std::uint64_t kMaxBodyFileBytes = 4ull << 30;

// Expects the method in argv[0] and the target in argv[1], so the caller strips the program name
// first. Repeated -H flags add headers, while a later -d replaces the earlier body.
tl::expected<Options, ParseError> parse(int argc, char** argv) {
    if (argc < 2) {
        return tl::unexpected(ParseError{});
    }
    Options options;
    options.request = http::Request::from_target(argv[0], argv[1]);
    for (int i = 2; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Each flag needs a value after it. The value is taken as it stands, so "-d -H" sends the
        // text -H as the body.
        if (i + 1 >= argc || (flag != "-H" && flag != "-d")) {
            return tl::unexpected(ParseError{});
        }
        const std::string value = argv[++i];
        if (flag == "-H") {
            const std::size_t colon = value.find(':');
            if (colon == std::string::npos) {
                return tl::unexpected(ParseError{});
            }
            std::string field = value.substr(colon + 1);
            // For a blank value the search gives npos, and erasing up to npos leaves an empty
            // field.
            field.erase(0, field.find_first_not_of(" \t"));
            options.request.headers.add(value.substr(0, colon), std::move(field));
        } else if (value.starts_with('@')) {
            auto bytes = common::fs::read_file(value.substr(1), kMaxBodyFileBytes);
            if (!bytes) {
                return tl::unexpected(
                    ParseError{false, "cannot read " + value.substr(1) + ": " + common::fs::to_string(bytes.error())});
            }
            options.request.body = std::move(*bytes);
            options.has_body = true;
        } else {
            options.request.body = value;
            options.has_body = true;
        }
    }
    // Runs after the loop so that a -H given after -d still counts. An explicitly empty -d also
    // gets the default type.
    if (options.has_body && !options.request.headers.contains("content-type")) {
        options.request.headers.set("content-type", "application/json");
    }
    return options;
}

http::Task<void> print_response(const http::Router& router, http::Request request, int& exit_code) {
    co_await print_answer(co_await router.call(std::move(request)), exit_code);
}

http::Task<void> print_answer(http::Response response, int& exit_code) {
    // Set before printing begins. A 404 gives 0 and a 503 gives 1.
    exit_code = response.status >= 500 ? 1 : 0;
    std::cout << "HTTP/1.1 " << http::status_line(response.status) << "\n";
    for (const auto& [name, value] : response.headers) {
        std::cout << name << ": " << value << "\n";
    }
    std::cout << "\n";
    if (const auto* bytes = std::get_if<std::string>(&response.body)) {
        std::cout << *bytes;
    } else {
        const http::BodyStream& stream = std::get<http::BodyStream>(response.body);
        while (std::optional<std::string> chunk = co_await stream.next()) {
            // Flushes per chunk so that streamed output appears as it arrives.
            std::cout << *chunk << std::flush;
        }
    }
    std::cout.flush();
}

}  // namespace server::route_cli
