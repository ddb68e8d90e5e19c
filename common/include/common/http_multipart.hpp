// multipart/form-data request bodies (RFC 7578), read part by part under the request's body limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/http.hpp"

namespace common::http {

inline constexpr std::string_view kInvalidBoundary = "Invalid `boundary` for `multipart/form-data` request";
inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

struct MultipartField {
    std::optional<std::string> name;       // the "name" of its Content-Disposition
    std::optional<std::string> file_name;  // its "filename"
    std::optional<std::string> content_type;
    Headers headers;
    std::string_view data;  // a view into the request body
};

class MultipartReader {
  public:
    // Fails with kInvalidBoundary when the request is not multipart/form-data with a boundary.
    [[nodiscard]] static tl::expected<MultipartReader, std::string> from_request(const Request& request);

    // The next part, nothing after the last one, or kMultipartError for a malformed body, one that is
    // cut off, or one that goes past the body limit. The request must outlive the reader.
    [[nodiscard]] tl::expected<std::optional<MultipartField>, std::string> next_field();

  private:
    MultipartReader(std::string_view body, std::string boundary)
        : body_(body), boundary_(std::move(boundary)) {}

    std::string_view body_;  // the part of the body within the limit
    std::string boundary_;   // "--" followed by the boundary
    std::size_t pos_ = 0;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace common::http
