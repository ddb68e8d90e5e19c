// The command line of the developer programs that run one request through the backend router:
//   METHOD PATH [-H 'Name: value']... [-d BODY | -d @FILE]
// and the printing of the answer as status line, headers, a blank line and the body.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "common/http.hpp"

namespace server::route_cli {

struct Options {
    common::http::Request request;
    bool has_body = false;
};

struct ParseError {
    bool usage = true;  // else `text` says what went wrong
    std::string text;
};

// The request of `args[0..count)`; a body without a content type is sent as application/json.
[[nodiscard]] tl::expected<Options, ParseError> parse(int count, char** args);

// Runs the request and writes the answer to standard output, a streamed body chunk by chunk. EXIT_CODE
// becomes 0 for an answer below 500 and 1 for a 5xx answer; it is left as it is when no answer comes.
common::http::Task<void> print_response(const common::http::Router& router, common::http::Request request,
                                        int& exit_code);
// The printing half of print_response, for an answer at hand.
common::http::Task<void> print_answer(common::http::Response response, int& exit_code);

}  // namespace server::route_cli
