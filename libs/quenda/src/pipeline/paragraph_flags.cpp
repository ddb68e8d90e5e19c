/*
 * Gives one flag per paragraph, in input order, taken from the footnote-like feature that the
 * merge feature extractor computes with the optional reference box.
 */
#include "pipeline/paragraph_helpers.hpp"
#include "stages/merge_paragraph/feats/feature_extractor.hpp"

namespace quenda::pipeline {

std::vector<bool> paragraph_footnote_flags(const std::vector<ParagraphRef>& paragraphs,
                                           const std::optional<Box>& reference_box) {
    std::vector<bool> flags;
    flags.reserve(paragraphs.size());
    for (const auto& p : paragraphs) {
        flags.push_back(stages::merge::compute_paragraph_features(p, reference_box).is_footnote_like);
    }
    return flags;
}

}  // namespace quenda::pipeline
