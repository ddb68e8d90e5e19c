#include "stages/stages.hpp"

namespace quenda::stages {
namespace {

// Keeps the extracted paragraphs as they are until paragraph merging lands.
class MergeParagraphStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "MergeParagraphStage"; }
    tl::expected<void, StageError> run(PipelineContext&) const override { return {}; }
};

}  // namespace

std::unique_ptr<PipelineStage> make_merge_paragraph_stage() {
    return std::make_unique<MergeParagraphStage>();
}

}  // namespace quenda::stages
