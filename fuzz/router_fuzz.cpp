// Routing of arbitrary request lines: "METHOD TARGET" on the first line, then the body.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace http = common::http;

namespace {

// A body of exactly "throw" makes the handler fail with an exception, so inputs can reach the
// router's error path as well as normal answers.
http::Handler echo() {
    return [](http::Request r) -> http::Task<http::Response> {
        if (r.body == "throw") {
            throw std::runtime_error("handler failed");
        }
        co_return http::Response::with_body(200, "text/plain", r.path + "|" + r.wildcard + "|" + r.query);
    };
}

// Built on the first call and reused for later inputs, so the route table and its layers are set
// up once per process.
const http::Router& router() {
    static const http::Router built = [] {
        http::Router group;
        group.get("/", echo()).post("/parse", echo()).get("/files/*", echo());
        http::Router top;
        top.nest("//file", std::move(group));
        top.nest("/api/", http::Router().get("/health", echo()));
        top.route("PUT", "/x/*", echo());
        top.layer(http::cors_layer());
        top.layer(http::body_limit_layer(64));
        return top;
    }();
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Without a newline `nl` is npos: the whole input is then the request line and the body stays
    // empty.
    const std::size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    const std::size_t space = line.find(' ');
    // "PUT /x/a\nhi" gives method "PUT", target "/x/a" and body "hi"; a line without a space is
    // all method and gets the target "/".
    http::Request request = http::Request::from_target(std::string(line.substr(0, space)),
                                                       space == line.npos ? "/" : line.substr(space + 1));
    request.body = std::string(nl == input.npos ? std::string_view() : input.substr(nl + 1));
    boost::asio::io_context io;
    // Spawning only queues the coroutine. io.run() executes it and returns once no work is left,
    // so the future is ready at get(), which rethrows an exception that escaped the router and so
    // ends the run.
    auto answer = boost::asio::co_spawn(io, router().call(std::move(request)), boost::asio::use_future);
    io.run();
    const http::Response response = answer.get();  // the router answers everything, failures included
    if (response.status < 200 || response.status > 599) {
        __builtin_trap();
    }
    return 0;
}
