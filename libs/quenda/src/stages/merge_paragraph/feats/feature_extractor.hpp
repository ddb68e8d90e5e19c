// Paragraph and block features of paragraph merging: one record per paragraph or block, and the maps that
// compare two of them, read by key by the block builder, the block ordering and the splicer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "quenda/paragraph.hpp"

namespace quenda::stages::merge {

struct ParagraphFeatures {
    std::string font_name;
    std::string alignment;
    std::optional<std::string> serial_number;
    Box bbox{};
    Box norm_bbox{};
    std::uint64_t char_count = 0;
    std::uint64_t word_count = 0;
    std::uint64_t serial_number_end = 0;
    float font_size = 0;
    float height = 0;
    float width = 0;
    float area = 0;
    float area_ratio = 0;
    float rotation = 0;
    float half_height = 0;
    bool is_bold = false;
    bool is_italic = false;
    bool has_heading_number = false;
    bool last_line_has_cjk_punct = false;
    bool is_bullet_line = false;
    bool is_footnote_like = false;
    bool is_math_font = false;
    bool is_page_number = false;
    bool is_page_number_loose = false;
    bool ends_with_comma = false;
    bool starts_upper = false;
    bool has_cjk = false;
    std::uint8_t para_type = 0;
};

struct BlockRecord {
    std::string font_name;
    std::vector<float> line_gaps;
    std::string first_alignment;
    std::string last_alignment;
    std::optional<std::string> first_number;
    std::optional<std::string> last_number;
    std::uint64_t paragraph_count = 0;
    Box norm_box{};
    float font_size = 0;
    float area = 0;
    float area_ratio = 0;
    float width_ratio = 0;
    float height_ratio = 0;
    float first_indent = 0;
    float last_gap = 0;
    float rotation = 0;
    bool is_footnote_block = false;
    bool is_page_number_block = false;
    std::uint8_t para_type = 0;
};

struct WidthStats {
    std::vector<std::int32_t> max_width;
    std::vector<std::uint64_t> max_units;
    std::vector<std::int32_t> max_right;
};

// Feature key to value: a boolean, a string, or a number (the double of a float result; null when it is
// not finite).
using FeatureMap = std::unordered_map<std::string, common::json::Json>;

// Readers of a feature map: a missing key or a value of another kind gives nothing.
std::optional<bool> feature_bool(const FeatureMap& map, std::string_view key);
std::optional<double> feature_number(const FeatureMap& map, std::string_view key);
std::optional<std::string> feature_string(const FeatureMap& map, std::string_view key);

// The rotation of the first line when it carries one, else the paragraph's own.
float effective_rotation(const Paragraph& paragraph);

ParagraphFeatures compute_paragraph_features(const ParagraphRef& paragraph,
                                             const std::optional<Box>& reference_box = std::nullopt);
// Whether box b stands on box a's line, to its right (the pair features' "is_same_line").
bool on_same_line(const Box& a, const Box& b);
FeatureMap compute_pair_features(const ParagraphFeatures& a, const ParagraphFeatures& b);
BlockRecord compute_block_features(const std::vector<ParagraphRef>& paragraphs, const Box& frame_box);
FeatureMap compute_block_pair_features(const BlockRecord& a, const BlockRecord& b, const Box& box_a,
                                       const Box& box_b);
int detect_column_count(const std::vector<Box>& boxes, float page_width);
WidthStats compute_width_stats(const std::vector<ParagraphRef>& paragraphs);

// The record as JSON, fields in record order, for the developer tool.
common::json::OrderedJson features_to_json(const ParagraphFeatures& features);

// The number of maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(std::string_view text);

// A float to a signed 32-bit integer toward zero, saturating; NaN gives 0.
std::int32_t saturating_i32(float value);

}  // namespace quenda::stages::merge
