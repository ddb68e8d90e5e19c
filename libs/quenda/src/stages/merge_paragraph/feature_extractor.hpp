// Paragraph features of the merge stage: the part of the feature record the text rules read (page-number and
// footnote flags, serial number, first box), the pair test "is_same_line", and page groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "quenda/paragraph.hpp"
#include "quenda/pipeline.hpp"

namespace quenda::stages {

struct ParagraphFeatures {
    std::optional<std::string> serial_number;
    Box bbox{};
    std::uint64_t char_count = 0;
    std::uint64_t serial_number_end = 0;  // the largest value when the text has no number
    float rotation = 0;
    bool is_footnote_like = false;
    bool is_page_number = false;
    bool is_page_number_loose = false;
    std::uint8_t para_type = 0;
};

// `reference` is the reference box of the merge code; the text rules pass none.
ParagraphFeatures compute_paragraph_features(const ParagraphRef& paragraph,
                                             const std::optional<Box>& reference = {});

using FeatureMap = std::unordered_map<std::string, common::json::Json>;

// Differences of two records; holds "is_same_line".
FeatureMap compute_pair_features(const ParagraphFeatures& first, const ParagraphFeatures& second);

// The context's paragraphs in page groups: a paragraph whose first page number equals the running group
// index joins the current group; any other one starts the next group (the index goes up by one only).
std::vector<std::vector<ParagraphRef>> group_paragraphs_by_page(const PipelineContext& context);

}  // namespace quenda::stages
