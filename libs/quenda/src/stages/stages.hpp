// The six stages of the local pipeline, in the order the pipeline runs them.
#pragma once

#include <memory>

#include "quenda/pipeline.hpp"

namespace quenda::stages {

// "ExtractParagraphStage": one paragraph per parser record.
std::unique_ptr<PipelineStage> make_extract_paragraph_stage();
// "detect_layout": page layouts and image paragraphs.
std::unique_ptr<PipelineStage> make_detect_layout_stage();
// "SanitizeTextStage": normalised line texts, noise and page descriptors removed.
std::unique_ptr<PipelineStage> make_sanitize_text_stage();
// "MergeParagraphStage": merged paragraphs in reading order.
std::unique_ptr<PipelineStage> make_merge_paragraph_stage();
// "rectification_attr": headers, footers, footnotes, titles and serial numbers.
std::unique_ptr<PipelineStage> make_rectification_stage();
// "build_output": the document tree.
std::unique_ptr<PipelineStage> make_build_output_stage();

}  // namespace quenda::stages
