#include "quenda/parse_doc.hpp"

namespace quenda {

tl::expected<std::vector<CitationBlock>, QuendaError> collect_doc_citations(const DocTree&, const std::string&,
                                                                            const std::string&) {
    return std::vector<CitationBlock>{};
}

}  // namespace quenda
