/*
 * Splits a URL into scheme, host, port and path with libcurl's parser, or returns the parser's
 * error text. A single handle holds the parsed URL, and the parts are copied out before it is
 * released.
 */
#include "url_parts.hpp"

#include <curl/curl.h>

#include "common/text.hpp"

namespace vastrel {

tl::expected<UrlParts, std::string> url_parts(const std::string& url) {
    CURLU* u = curl_url();
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        return tl::unexpected(std::string(common::text::c_text(curl_url_strerror(rc))));
    }
    UrlParts parts;
    // A part that libcurl does not return leaves its string empty.
    auto take = [&](CURLUPart part, std::string& out, unsigned flags) {
        char* value = nullptr;
        if (curl_url_get(u, part, &value, flags) == CURLUE_OK && value) {
            out = value;
            curl_free(value);
        }
    };
    take(CURLUPART_SCHEME, parts.scheme, 0);
    take(CURLUPART_HOST, parts.host, 0);
    // With this flag, an https URL that names no port yields "443".
    take(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
    take(CURLUPART_PATH, parts.path, 0);
    curl_url_cleanup(u);
    return parts;
}

}  // namespace vastrel
