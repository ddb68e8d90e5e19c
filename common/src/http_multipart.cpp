/*
 * Reads a multipart/form-data body part by part. from_request checks the content type, finds the
 * boundary and applies the body limit; each next_field call then parses one part and leaves pos_
 * behind the delimiter that ends it. An empty optional means the closing delimiter was reached,
 * and an error means the body is malformed or cut off. Once either has been returned, done_ makes
 * every later call return an empty optional.
 */
#include "common/http_multipart.hpp"

namespace common::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Splits `a; b=c; d="e;f"` into its pieces, keeping quoted semicolons.
std::vector<std::string_view> split_params(std::string_view value) {
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A quote behind a backslash is part of the text, so name="a\";b" remains one piece.
        if (value[i] == '"' && (i == 0 || value[i - 1] != '\\')) {
            quoted = !quoted;
        } else if (value[i] == ';' && !quoted) {
            pieces.push_back(trim(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    // This also runs for an empty value, so the result is never empty and callers may use front()
    // unchecked.
    pieces.push_back(trim(value.substr(start)));
    return pieces;
}

std::string unquote(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
        return std::string(v);
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // The bound keeps the escape from reaching the closing quote: "a\"b" gives a"b, while in
        // "a\" the backslash itself is kept.
        if (v[i] == '\\' && i + 2 < v.size()) {
            ++i;
        }
        out += v[i];
    }
    return out;
}

// The value of a parameter such as "boundary" or "name", if present.
std::optional<std::string> param(std::string_view header_value, std::string_view key) {
    std::vector<std::string_view> pieces = split_params(header_value);
    // Piece 0 is the main value, such as form-data, and not a parameter. If a key repeats, the
    // first one wins.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::size_t eq = pieces[i].find('=');
        if (eq != std::string_view::npos && iequals(trim(pieces[i].substr(0, eq)), key)) {
            return unquote(trim(pieces[i].substr(eq + 1)));
        }
    }
    return std::nullopt;
}

}  // namespace

tl::expected<MultipartReader, std::string> MultipartReader::from_request(const Request& request) {
    const auto type = request.headers.get("content-type");
    if (!type || !iequals(trim(split_params(*type).front()), "multipart/form-data")) {
        return tl::unexpected(std::string(kInvalidBoundary));
    }
    std::optional<std::string> boundary = param(*type, "boundary");
    // "boundary=" gives an empty string rather than no value, so both cases are tested.
    if (!boundary || boundary->empty()) {
        return tl::unexpected(std::string(kInvalidBoundary));
    }
    std::string_view body = request.body;
    // A body over the limit is not refused here but cut. Parts that end before the cut can still
    // be read, and next_field fails once it runs into it.
    if (request.body_limit && body.size() > *request.body_limit) {
        body = body.substr(0, *request.body_limit);
    }
    return MultipartReader(body, "--" + *boundary);
}

tl::expected<std::optional<MultipartField>, std::string> MultipartReader::next_field() {
    const auto fail = [this]() {
        done_ = true;
        return tl::unexpected(std::string(kMultipartError));
    };
    if (done_) {
        return std::nullopt;
    }
    if (!started_) {
        // Text before the first delimiter is a preamble and is skipped.
        const std::size_t first = body_.starts_with(boundary_) ? 0 : body_.find("\r\n" + boundary_);
        if (first == std::string_view::npos) {
            return fail();
        }
        pos_ = first == 0 ? boundary_.size() : first + 2 + boundary_.size();
        started_ = true;
    }
    // After a delimiter: "--" closes the body, CRLF opens a part.
    std::string_view rest = body_.substr(pos_);
    if (rest.starts_with("--")) {
        done_ = true;
        return std::nullopt;
    }
    if (!rest.starts_with("\r\n")) {
        return fail();
    }
    pos_ += 2;
    const std::size_t headers_end = body_.find("\r\n\r\n", pos_);
    if (headers_end == std::string_view::npos) {
        return fail();
    }
    MultipartField field;
    std::string_view head = body_.substr(pos_, headers_end - pos_);
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return fail();
        }
        field.headers.add(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    if (auto disposition = field.headers.get("content-disposition")) {
        field.name = param(*disposition, "name");
        field.file_name = param(*disposition, "filename");
    }
    if (auto type = field.headers.get("content-type")) {
        field.content_type = std::string(*type);
    }
    const std::size_t data_start = headers_end + 4;
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the data. An
    // empty part has data_end equal to data_start.
    const std::size_t data_end = body_.find("\r\n" + boundary_, data_start);
    if (data_end == std::string_view::npos) {
        return fail();
    }
    field.data = body_.substr(data_start, data_end - data_start);
    // With boundary "XyZ", boundary_ is "--XyZ", so data ending at 30 puts pos_ at 30 + 2 + 5 =
    // 37, where the next call looks for "--" or CRLF.
    pos_ = data_end + 2 + boundary_.size();
    return field;
}

}  // namespace common::http
