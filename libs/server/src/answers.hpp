// Envelope answers and JSON body extraction as the routes of this module use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/http.hpp"
#include "common/http_openapi.hpp"

namespace server::detail {

// 200 with {"success":true,"data":DATA,"message":MESSAGE,"error":null}.
common::http::Response ok_answer(common::http::Json data, std::string_view message);
// STATUS with {"success":false,"data":null,"message":MESSAGE,"error":{"code":STATUS,"message":PHRASE}}.
common::http::Response fail_answer(std::uint16_t status, std::string_view message);

// The request body as a list of strings, or the rejection answer.
tl::expected<std::vector<std::string>, common::http::Response> extract_string_list(
    const common::http::Request& request);

struct QuendaReq {
    std::optional<std::string> filename;
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::string> file_path;
};
tl::expected<QuendaReq, common::http::Response> extract_quenda_req(const common::http::Request& request);

}  // namespace server::detail
