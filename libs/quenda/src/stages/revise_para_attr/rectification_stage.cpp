#include "stages/stages.hpp"

namespace quenda::stages {
namespace {

// Leaves every attribute as extracted until attribute revision lands.
class RectificationStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "rectification_attr"; }
    tl::expected<void, StageError> run(PipelineContext&) const override { return {}; }
};

}  // namespace

std::unique_ptr<PipelineStage> make_rectification_stage() {
    return std::make_unique<RectificationStage>();
}

}  // namespace quenda::stages
