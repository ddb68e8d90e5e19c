#include <exception>
#include <mutex>
#include <optional>

#include <common/log.hpp>

#include "quenda/pipeline.hpp"
#include "stages/stages.hpp"

namespace quenda {
namespace {

constexpr std::string_view kTarget = "quenda::pipeline::pipeline_impl";

Pipeline build_pipeline() {
    Pipeline p;
    p.push_back(stages::make_extract_paragraph_stage());
    p.push_back(stages::make_detect_layout_stage());
    p.push_back(stages::make_sanitize_text_stage());
    p.push_back(stages::make_merge_paragraph_stage());
    p.push_back(stages::make_rectification_stage());
    p.push_back(stages::make_build_output_stage());
    return p;
}

// Runs the stages in order under the context's lock and stops at the first failure, which is logged and
// returned: only the last stage stores a tree, so the caller sees the failure as a missing tree, told why.
std::optional<StageError> run(const Pipeline& pipeline, std::mutex& lock, PipelineContext& context) {
    common::log::Span span("run");
    std::lock_guard guard(lock);
    for (const auto& stage : pipeline) {
        common::log::info(kTarget, "Starting stage: {}", stage->name());
        tl::expected<void, StageError> result;
        try {
            result = stage->run(context);
        } catch (const std::exception& e) {
            result = tl::unexpected(StageError::from(e.what()));
        } catch (...) {
            result = tl::unexpected(StageError::from("unknown exception"));
        }
        if (!result) {
            common::log::error(kTarget, "Stage '{}' failed: {}", stage->name(), result.error().detailed());
            return std::move(result.error());
        }
        common::log::info(kTarget, "Completed stage: {}", stage->name());
    }
    return std::nullopt;
}

}  // namespace

StageError StageError::context(std::string outer) && {
    StageError e{std::move(outer), {}};
    e.causes.push_back(std::move(message));
    for (auto& c : causes)
        e.causes.push_back(std::move(c));
    return e;
}

std::string StageError::detailed() const {
    std::string out = message;
    for (const auto& c : causes)
        out += ": " + c;
    return out;
}

const Pipeline& shared_pipeline() {
    static const Pipeline pipeline = build_pipeline();
    return pipeline;
}

tl::expected<DocTree, StageError> execute_stages(const Pipeline& stages, std::vector<std::uint8_t> content,
                                                 hollin_sys::DocType doc_type) {
    std::mutex lock;
    PipelineContext context;
    context.content = std::move(content);
    context.doc_type = doc_type;
    auto failure = run(stages, lock, context);
    if (!context.doc_tree) {
        // The stage's reason goes with it, so that a password or a damaged file is told apart from a bug.
        if (failure)
            return tl::unexpected(StageError::from("No doc tree found: " + failure->detailed()));
        return tl::unexpected(StageError::from("No doc tree found"));
    }
    return std::move(*context.doc_tree);
}

tl::expected<DocTree, StageError> execute_pipeline(std::vector<std::uint8_t> content,
                                                   hollin_sys::DocType doc_type) {
    return execute_stages(shared_pipeline(), std::move(content), doc_type);
}

}  // namespace quenda
