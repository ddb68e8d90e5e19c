/*
 * Writes a document tree as JSON and reads it back. DocTree_to_value takes the tree apart from the
 * top, with one helper per struct, and moves the strings out as it goes. Reading runs the other
 * way through json_read overloads that name each struct's fields, and DocTree_from_value starts
 * it. The keys are spelled once in the writers and once in the readers, so a renamed or added
 * field has to change in both.
 */
#include <cmath>

#include "quenda/doc_tree.hpp"

namespace quenda {
namespace {

using common::json::Json;

// Widened as it stands, so a stored 0.1f keeps the digits of its double (0.10000000149011612).
Json f32_value(float v) {
    // JSON has no NaN or infinity, so such a value is written as null.
    return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr);
}

// Keeps one entry per input value, with null where a value isn't finite, so the positions in a box
// still hold their meaning.
Json f32_list(const std::vector<float>& values) {
    Json out = Json::array();
    for (float v : values)
        out.push_back(f32_value(v));
    return out;
}

Json display_value(const DisplayInfo& d) {
    Json out = Json::object();
    out["left"] = f32_value(d.left);
    out["top"] = f32_value(d.top);
    out["right"] = f32_value(d.right);
    out["bottom"] = f32_value(d.bottom);
    out["page_width"] = f32_value(d.page_width);
    out["page_height"] = f32_value(d.page_height);
    return out;
}

// The page number here is the whole list that belongs to the boxes, unlike the single number in
// node_value. Each box becomes an inner array, and no boxes give an empty array, not null.
Json positions_value(const PositionInfo& p) {
    Json out = Json::object();
    out["page_no"] = Json(p.page_no);
    Json boxes = Json::array();
    for (const auto& box : p.bbox)
        boxes.push_back(f32_list(box));
    out["bbox"] = std::move(boxes);
    out["page_height"] = f32_value(p.page_height);
    out["page_width"] = f32_value(p.page_width);
    return out;
}

// Takes the node by non-const reference because text, base64, type and stage are moved into the
// result; image data can be large, and this spares a copy. The node must not be used for its
// strings afterwards.
Json node_value(TreeNode& n) {
    Json out = Json::object();
    out["display"] = display_value(n.display);
    out["positions"] = positions_value(n.positions);
    out["page_no"] = n.page_no;
    out["text"] = std::move(n.text);
    // The key is written even without an image, with null as its value.
    out["base64"] = n.base64 ? Json(std::move(*n.base64)) : Json(nullptr);
    out["type"] = std::move(n.type);
    out["stage"] = std::move(n.stage);
    return out;
}

Json page_size_value(const PageSize& s) {
    Json out = Json::object();
    out["page_width"] = f32_value(s.page_width);
    out["page_height"] = f32_value(s.page_height);
    return out;
}

// Moves the three texts out of the block, as node_value does with its strings, so the block is
// spent after the call.
Json citation_value(CitationBlock& c) {
    Json out = Json::object();
    out["bbox"] = f32_list(c.bbox);
    out["page_no"] = c.page_no;
    out["dest_page_no"] = c.dest_page_no;
    out["text"] = std::move(c.text);
    out["citation_text"] = std::move(c.citation_text);
    out["reference_text"] = std::move(c.reference_text);
    out["page_size"] = page_size_value(c.page_size);
    return out;
}

}  // namespace

// The tree comes by value because the helpers empty its strings. A caller that still needs its
// tree passes a copy; one that is done with it can move it in and save the copying.
Json DocTree_to_value(DocTree tree) {
    Json out = Json::object();
    Json nodes = Json::array();
    for (auto& node : tree.tree)
        nodes.push_back(node_value(node));
    out["tree"] = std::move(nodes);
    // An unset list becomes null and an empty one becomes [], so the output tells "no citations
    // collected" from "none found".
    if (tree.citation_blocks) {
        Json blocks = Json::array();
        for (auto& block : *tree.citation_blocks)
            blocks.push_back(citation_value(block));
        out["citation_blocks"] = std::move(blocks);
    } else {
        out["citation_blocks"] = nullptr;
    }
    return out;
}

// Each field call pairs a JSON key with a member pointer. The keys must match those of
// display_value, or a written tree won't read back.
void json_read(common::json::Reader& r, DisplayInfo& out) {
    using common::json::field;
    r.read_struct("DisplayInfo", out, field("left", &DisplayInfo::left), field("top", &DisplayInfo::top),
                  field("right", &DisplayInfo::right), field("bottom", &DisplayInfo::bottom),
                  field("page_width", &DisplayInfo::page_width),
                  field("page_height", &DisplayInfo::page_height));
}

// Height stands before width, the same order as in positions_value.
void json_read(common::json::Reader& r, PositionInfo& out) {
    using common::json::field;
    r.read_struct("PositionInfo", out, field("page_no", &PositionInfo::page_no),
                  field("bbox", &PositionInfo::bbox), field("page_height", &PositionInfo::page_height),
                  field("page_width", &PositionInfo::page_width));
}

// The `display` and `positions` members are structs themselves and have their own json_read
// overloads above.
void json_read(common::json::Reader& r, TreeNode& out) {
    using common::json::field;
    r.read_struct("TreeNode", out, field("display", &TreeNode::display),
                  field("positions", &TreeNode::positions), field("page_no", &TreeNode::page_no),
                  field("text", &TreeNode::text), field("base64", &TreeNode::base64),
                  field("type", &TreeNode::type), field("stage", &TreeNode::stage));
}

void json_read(common::json::Reader& r, PageSize& out) {
    using common::json::field;
    r.read_struct("PageSize", out, field("page_width", &PageSize::page_width),
                  field("page_height", &PageSize::page_height));
}

// `page_size` is a nested object with an overload of its own, matching page_size_value on the
// writing side.
void json_read(common::json::Reader& r, CitationBlock& out) {
    using common::json::field;
    r.read_struct("CitationBlock", out, field("bbox", &CitationBlock::bbox),
                  field("page_no", &CitationBlock::page_no),
                  field("dest_page_no", &CitationBlock::dest_page_no), field("text", &CitationBlock::text),
                  field("citation_text", &CitationBlock::citation_text),
                  field("reference_text", &CitationBlock::reference_text),
                  field("page_size", &CitationBlock::page_size));
}

// The root of the reading side: its two members lead to the TreeNode and CitationBlock overloads.
void json_read(common::json::Reader& r, DocTree& out) {
    using common::json::field;
    r.read_struct("DocTree", out, field("tree", &DocTree::tree),
                  field("citation_blocks", &DocTree::citation_blocks));
}

// A failure to read comes back as the error of the expected, so callers must test the result
// before using the tree.
tl::expected<DocTree, common::json::Error> DocTree_from_value(const Json& value) {
    return common::json::from_value<DocTree>(value);
}

// Hands all three arguments on unchanged; the limits take effect in build_markdown.
std::string DocTree_to_markdown(const DocTree& tree, std::uint64_t min_chars, std::int32_t min_pages) {
    return build_markdown(tree, min_chars, min_pages);
}

}  // namespace quenda
