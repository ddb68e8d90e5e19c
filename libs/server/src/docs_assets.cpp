/*
 * Looks up the docs viewer files that are linked into the program as a table of records. Both
 * accessors go through one lookup by name, which decodes the table on first use and keeps it
 * afterwards.
 */
#include "docs_assets.hpp"

#include "common/http_docs.hpp"
#include "lexmora_emb/carried.hpp"

extern "C" {
// C linkage keeps these names unmangled, so they must match the symbols of the linked data
// exactly.
extern const std::uint64_t server_docs_count;
extern const lexmora_emb::CarriedRecord server_docs_table[];
}

namespace server {

namespace {

const lexmora_emb::CarriedFile* carried(std::string_view name) {
    // A function-local static is initialized once, even with concurrent first calls, and lives
    // until the program ends. The entries found in it can therefore be returned by pointer.
    static const std::vector<lexmora_emb::CarriedFile> table =
        lexmora_emb::decode_table(server_docs_table, server_docs_count);
    return lexmora_emb::find_carried(table, name);
}

}  // namespace

std::optional<std::string_view> carried_swagger_ui_asset(std::string_view name) {
    const lexmora_emb::CarriedFile* file = carried(name);
    return file == nullptr ? std::nullopt : std::optional<std::string_view>(file->bytes);
}

std::string_view carried_scalar_viewer() {
    return carried(common::http::kScalarViewerFile)->bytes;
}

}  // namespace server
