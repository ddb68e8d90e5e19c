/*
 * Parses the context's document and fills the context with its paragraphs. The stage runs the
 * parser, hands the result to paragraphs_from_parsed and stores what comes back; a failure in
 * either step is returned as a StageError.
 */
#include "stages/extract_paragraph/extract_stage.hpp"

#include <hollin_sys/bridge.hpp>

#include <common/log.hpp>

#include "stages/stages.hpp"

namespace quenda::stages {
namespace {

constexpr std::string_view kTarget = "quenda::stages::extract_paragraph";

class ExtractParagraphStage final : public PipelineStage {
  public:
    std::string_view name() const override { return "ExtractParagraphStage"; }

    tl::expected<void, StageError> run(PipelineContext& context) const override {
        auto parsed =
            hollin_sys::parse_with_thread(context.content, hollin_sys::DocType_display(context.doc_type));
        if (!parsed)
            return tl::unexpected(StageError::from("Failed to parse document: " + parsed.error()));
        auto paragraphs = paragraphs_from_parsed(std::move(*parsed));
        if (!paragraphs)
            return tl::unexpected(std::move(paragraphs.error()));
        // Reached only when both steps succeeded, so after an error the context still has its
        // earlier paragraphs and document type. The type can be set to Pdf outright because the
        // conversion rejects a result of another type.
        context.paragraphs = std::move(*paragraphs);
        context.doc_type = hollin_sys::DocType::Pdf;
        return {};
    }
};

}  // namespace

tl::expected<std::vector<ParagraphRef>, StageError> paragraphs_from_parsed(
    hollin_sys::ParsedDocument parsed) {
    // A wrong document type fails the whole call, whereas a wrong element below costs only that
    // element.
    if (parsed.doc_type != hollin_sys::DocType::Pdf)
        return tl::unexpected(StageError::from("Unsupported document type: " +
                                               std::string(hollin_sys::DocType_display(parsed.doc_type))));
    std::vector<ParagraphRef> out;
    out.reserve(parsed.paragraphs.size());
    for (auto& element : parsed.paragraphs) {
        if (element.kind != hollin_sys::SourceParagraph::Kind::Pdf) {
            common::log::error(kTarget, "Invalid paragraph type: {}", hollin_sys::to_debug_string(element));
            continue;
        }
        // The parsed document is taken by value, so its elements can be moved from.
        out.emplace_back(paragraph_from_pdf(std::move(element.pdf)));
    }
    return out;
}

std::unique_ptr<PipelineStage> make_extract_paragraph_stage() {
    return std::make_unique<ExtractParagraphStage>();
}

}  // namespace quenda::stages
