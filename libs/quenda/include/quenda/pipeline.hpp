// The local document pipeline: six stages over one context per document, and the executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hollin_sys/doc_type.hpp>
#include <tl/expected.hpp>

#include "quenda/doc_tree.hpp"
#include "quenda/paragraph.hpp"

namespace quenda {

// One detected layout region in page units.
struct LayoutBox {
    float x1 = 0;  // left
    float y1 = 0;  // top
    float x2 = 0;  // right
    float y2 = 0;  // bottom
    float score = 0;
    std::uint8_t class_id = 0;  // the layout model's class number, 0 to 11

    bool operator==(const LayoutBox&) const = default;
};

// One page's detections.
struct PageLayout {
    std::vector<LayoutBox> boxes;
    std::int32_t page_no = 0;  // from 0
    float scale = 0;           // the render scale
    float page_width = 0;
    float page_height = 0;

    bool operator==(const PageLayout&) const = default;
};

// The state of one document's run.
struct PipelineContext {
    std::vector<std::uint8_t> content;  // the whole document
    std::vector<ParagraphRef> paragraphs;
    std::vector<PageLayout> page_layouts;
    std::optional<DocTree> doc_tree;
    hollin_sys::DocType doc_type = hollin_sys::DocType::Pdf;
};

// A stage's failure: the message that is logged, and the failures underneath it, outermost first.
struct StageError {
    std::string message;
    std::vector<std::string> causes;

    static StageError from(std::string message) { return StageError{std::move(message), {}}; }
    // This error as the cause of a new one with the given message.
    StageError context(std::string outer) &&;
    const std::string& to_string() const { return message; }
    // The message followed by each cause, joined with ": ".
    std::string detailed() const;
};

class PipelineStage {
  public:
    virtual ~PipelineStage() = default;
    // The stage's fixed name, used in log lines.
    virtual std::string_view name() const = 0;
    [[nodiscard]] virtual tl::expected<void, StageError> run(PipelineContext& context) const = 0;
};

using Pipeline = std::vector<std::unique_ptr<PipelineStage>>;

// The process's pipeline of six stages, built once on first use.
const Pipeline& shared_pipeline();

// Runs the document's bytes through the shared pipeline and returns its tree, or "No doc tree found: "
// and the failed stage's message (which is logged as well).
[[nodiscard]] tl::expected<DocTree, StageError> execute_pipeline(std::vector<std::uint8_t> content,
                                                                 hollin_sys::DocType doc_type);
// The same over a given list of stages.
[[nodiscard]] tl::expected<DocTree, StageError> execute_stages(const Pipeline& stages,
                                                               std::vector<std::uint8_t> content,
                                                               hollin_sys::DocType doc_type);

}  // namespace quenda
