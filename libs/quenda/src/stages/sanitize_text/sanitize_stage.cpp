#include "stages/sanitize_text/text_rules.hpp"
#include "stages/stages.hpp"

namespace quenda::stages {
namespace {

class SanitizeTextStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "SanitizeTextStage"; }

    tl::expected<void, StageError> run(PipelineContext& context) const override {
        for (const auto& paragraph : context.paragraphs) {
            auto p = paragraph.write();
            for (auto& line : p->lines)
                line.text = normalize_line_text(line.text);
        }
        // The noise filter sees the cleaned texts; the page-descriptor filter sees the list without noise,
        // so that it judges which paragraph ends a page or column.
        auto kept = remove_gibberish(context.paragraphs);
        context.paragraphs = delete_page_desc(kept);
        return {};
    }
};

}  // namespace

std::unique_ptr<PipelineStage> make_sanitize_text_stage() {
    return std::make_unique<SanitizeTextStage>();
}

}  // namespace quenda::stages
