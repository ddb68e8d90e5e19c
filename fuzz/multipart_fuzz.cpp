// multipart/form-data bodies: the first line of the input is the boundary, the rest the body.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    common::http::Request request;
    request.method = "POST";
    // Without a newline the boundary is empty and the whole input becomes the body. "abc\n--abc"
    // gives the boundary "abc" and the body "--abc".
    request.headers.set("content-type", "multipart/form-data; boundary=" +
                                            std::string(input.substr(0, nl == input.npos ? 0 : nl)));
    request.body = std::string(nl == input.npos ? input : input.substr(nl + 1));
    request.body_limit = 1 << 20;
    auto reader = common::http::MultipartReader::from_request(request);
    if (!reader) {
        return 0;
    }
    // Stops at a failed read or an empty field, and after 1000 parts at the latest, so an input
    // cannot keep the loop running.
    for (int parts = 0; parts < 1000; ++parts) {
        auto field = reader->next_field();
        if (!field || !*field) {
            break;
        }
    }
    return 0;
}
