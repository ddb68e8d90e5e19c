/*
 * Builds a list of citation blocks for a PDF, each pairing a piece of text with the reference it
 * stands for. The document's text selects a mapper, whose pattern goes into collecting layers from
 * the opened PDF; each layer is matched to a reference, and its pieces take their page size from
 * the doc tree. A PDF that cannot be opened or a failed collection ends the call with an error,
 * while an unmatched layer or a page without a size costs just the blocks concerned.
 */
#include <utility>

#include "common/log.hpp"
#include "ombrel/ombrel_mapper.hpp"
#include "quenda/citation_layer.hpp"
#include "quenda/parse_doc.hpp"
#include "stages/utils.hpp"
#include "tessary_mupdf/locked.hpp"

namespace quenda {
namespace {

constexpr std::string_view kTarget = "quenda::quenda";

// Ascending, with two coordinates that do not compare (a NaN) counted as equal.
bool before(float a, float b) {
    return a < b;
}

}  // namespace

// Page numbers of the PDF's pieces are looked up directly among the tree's page sizes, so both
// have to number pages alike. If no layer matches, the result is an empty list, not an error.
tl::expected<std::vector<CitationBlock>, QuendaError> collect_doc_citations(const DocTree& tree,
                                                                            const std::string& doc_path,
                                                                            const std::string& text) {
    auto document = mupdf::mupdf_open_pdf_path_locked(doc_path);
    if (!document) {
        const std::string error = document.error().to_string();
        common::log::error(kTarget, "Failed to load doc: {}", error);
        return tl::unexpected(QuendaError::tree_conversion(error));
    }
    const ombrel::CitationMap map = ombrel::select_citation_mapper(text);
    // Without a mapper the pattern is null and layers are still collected. The pointer is obtained
    // through map, so map has to outlive its use.
    const common::text::Regex* pattern = map.mapper ? map.mapper->citation_pattern() : nullptr;
    auto layers = collect_citation_layers(*document, pattern);
    if (!layers) {
        common::log::error(kTarget, "Failed to collect citation layers: {}", layers.error());
        return tl::unexpected(QuendaError::tree_conversion(layers.error()));
    }
    const auto sizes = stages::page_sizes_from_tree(tree.tree);
    std::vector<CitationBlock> blocks;
    for (const auto& layer : *layers) {
        const auto reference = ombrel::find_citation_reference(map, layer.paper_text);
        if (!reference) {
            continue;
        }
        for (const auto& piece : layer.text_blocks) {
            const auto size = sizes.find(piece.page_no);
            if (size == sizes.end()) {
                common::log::error(kTarget, "Can't get page size from doc tree: {}", piece.page_no);
                continue;
            }
            CitationBlock block;
            block.bbox = {piece.bbox[0], piece.bbox[1], piece.bbox[2], piece.bbox[3]};
            block.page_no = piece.page_no;
            block.dest_page_no = layer.dest_page_no;
            block.text = piece.text;
            block.citation_text = reference->citation;
            block.reference_text = reference->reference;
            block.page_size = PageSize{size->second.first, size->second.second};
            blocks.push_back(std::move(block));
        }
    }
    // NaN coordinates count as equal to everything, which is no strict weak order for std::stable_sort:
    // a plain insertion sort keeps equal blocks in place whatever the order's shape.
    const auto less = [](const CitationBlock& a, const CitationBlock& b) {
        if (a.page_no != b.page_no) {
            return a.page_no < b.page_no;
        }
        // Values 10 and 20 decide here; equal or NaN values fall through to bbox[0].
        if (before(a.bbox[1], b.bbox[1]) || before(b.bbox[1], a.bbox[1])) {
            return before(a.bbox[1], b.bbox[1]);
        }
        return before(a.bbox[0], b.bbox[0]);
    };
    // Pages 2, 1, 1 become 1, 2, 1 and then 1, 1, 2, with the two equal pages in their first
    // order. The cost is quadratic: 1000 blocks in reverse order take 499,500 swaps.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        for (std::size_t j = i; j > 0 && less(blocks[j], blocks[j - 1]); --j) {
            std::swap(blocks[j], blocks[j - 1]);
        }
    }
    return blocks;
}

}  // namespace quenda
