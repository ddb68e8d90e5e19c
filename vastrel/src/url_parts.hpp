#pragma once

#include <string>

#include <tl/expected.hpp>

namespace vastrel {

// The pieces of an absolute URL that spans and origin checks compare; the port is filled in from the scheme
// where the URL leaves it out.
struct UrlParts {
    std::string scheme, host, port, path;
};

// The parts of the URL, or libcurl's text for why it is not one.
[[nodiscard]] tl::expected<UrlParts, std::string> url_parts(const std::string& url);

}  // namespace vastrel
