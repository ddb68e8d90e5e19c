// The document tree: quenda's result for one document, a flat list of nodes with optional citation blocks,
// with its JSON value form (sorted keys, every member present), its reader and its Markdown form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <common/json.hpp>
#include <tl/expected.hpp>

namespace quenda {

struct DisplayInfo {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    float page_width = 0;
    float page_height = 0;

    bool operator==(const DisplayInfo&) const = default;
};

struct PositionInfo {
    std::vector<std::int32_t> page_no;
    std::vector<std::vector<float>> bbox;
    float page_height = 0;
    float page_width = 0;

    bool operator==(const PositionInfo&) const = default;
};

struct TreeNode {
    DisplayInfo display;
    PositionInfo positions;
    std::int32_t page_no = 0;
    std::string text;
    std::optional<std::string> base64;
    std::string type;
    std::string stage;

    bool operator==(const TreeNode&) const = default;
};

struct PageSize {
    float page_width = 0;
    float page_height = 0;

    bool operator==(const PageSize&) const = default;
};

struct CitationBlock {
    std::vector<float> bbox;
    std::int32_t page_no = 0;
    std::int32_t dest_page_no = 0;
    std::string text;
    std::string citation_text;
    std::string reference_text;
    PageSize page_size;

    bool operator==(const CitationBlock&) const = default;
};

struct DocTree {
    std::vector<TreeNode> tree;
    std::optional<std::vector<CitationBlock>> citation_blocks;

    bool operator==(const DocTree&) const = default;
};

// The JSON value: one object per record, keys sorted, absent optionals as null, f32 fields widened to
// double (so 0.1f is written 0.10000000149011612), non-finite floats as null.
common::json::Json DocTree_to_value(DocTree tree);
// Reads a tree from a JSON value; records in object or array form. The error's reason() is the reader's
// text ("missing field `stage`", "invalid length 6, expected struct TreeNode with 7 elements", ...).
[[nodiscard]] tl::expected<DocTree, common::json::Error> DocTree_from_value(const common::json::Json& value);
// The Markdown form; see build_markdown.
std::string DocTree_to_markdown(const DocTree& tree, std::uint64_t min_chars, std::int32_t min_pages);
// Walks the nodes in order, formatting each by its type, and stops before the first node whose page_no is
// at least `min_pages` once the text so far holds at least `min_chars` bytes. NUL characters are removed.
std::string build_markdown(const DocTree& tree, std::uint64_t min_chars, std::int32_t min_pages);

void json_read(common::json::Reader& r, DisplayInfo& out);
void json_read(common::json::Reader& r, PositionInfo& out);
void json_read(common::json::Reader& r, TreeNode& out);
void json_read(common::json::Reader& r, PageSize& out);
void json_read(common::json::Reader& r, CitationBlock& out);
void json_read(common::json::Reader& r, DocTree& out);

}  // namespace quenda
