// The merge stage's feature records and page groups as the other stages name them.
#pragma once

#include "stages/merge_paragraph/feats/feature_extractor.hpp"
#include "stages/merge_paragraph/merge.hpp"

namespace quenda::stages {

using merge::compute_pair_features;
using merge::compute_paragraph_features;
using merge::FeatureMap;
using merge::group_paragraphs_by_page;
using merge::ParagraphFeatures;

}  // namespace quenda::stages
