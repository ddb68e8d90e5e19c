// The documented routes of the /file group that name, sort and parse files.
#pragma once

#include <memory>

#include "common/http_openapi.hpp"
#include "server/document_text.hpp"
#include "server/file_models.hpp"

namespace server {

common::http::DocumentedRoute rename_route(FileModels models);
common::http::DocumentedRoute batch_rename_route(FileModels models);
common::http::DocumentedRoute categorize_route(FileModels models);
common::http::DocumentedRoute cached_categorize_route();
common::http::DocumentedRoute parse_route(std::shared_ptr<DocumentText> document_text);

}  // namespace server
