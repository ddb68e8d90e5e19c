#include "stages/stages.hpp"

namespace quenda::stages {
namespace {

// Leaves the context as it is until the layout model lands.
class DetectLayoutStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "detect_layout"; }
    tl::expected<void, StageError> run(PipelineContext&) const override { return {}; }
};

}  // namespace

std::unique_ptr<PipelineStage> make_detect_layout_stage() {
    return std::make_unique<DetectLayoutStage>();
}

}  // namespace quenda::stages
