// The documented routes of the /profile group and /file/extra.
#pragma once

#include <memory>

#include "common/http_openapi.hpp"
#include "server/document_text.hpp"

namespace server {

common::http::DocumentedRoute watch_route();
common::http::DocumentedRoute unwatch_route();
common::http::DocumentedRoute save_route();
common::http::DocumentedRoute chunks_route();
common::http::DocumentedRoute file_extra_route(std::shared_ptr<DocumentText> document_text);

}  // namespace server
