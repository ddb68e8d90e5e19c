#include "common/docs_viewers.hpp"

#include <string>

#include "common/resources.hpp"
#include "tessary_resources/docs_viewers.hpp"

namespace common::http {

namespace {

std::optional<std::string_view> carried(const std::string& name) {
    // Refers to the table so that it is linked into the programs that build the router.
    (void)tessary_resources::docs_viewers();
    return common::resources::find_text(name);
}

}  // namespace

std::optional<std::string_view> carried_swagger_ui_file(std::string_view name) {
    return carried("swagger-ui/" + std::string(name));
}

std::string_view carried_scalar_viewer() {
    return carried("scalar/standalone.js").value_or("");
}

}  // namespace common::http
