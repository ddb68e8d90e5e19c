/*
 * Runs the stage runner on fake stages and checks what it returns, where it stops and what it
 * logs. Each fake counts its runs in an integer owned by the test, then succeeds, fails, throws or
 * stores a tree as its outcome says. The log capture is opened before the run so that the messages
 * can be compared as an exact list. The shared pipeline is checked only for identity, names and
 * order, and is not run.
 */
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <common/log.hpp>

#include "quenda/pipeline.hpp"
#include "stages/stages.hpp"
#include "test_support/matchers.hpp"

namespace quenda {
namespace {

using test_support::IsErrorWithText;
using test_support::IsOk;
using ::testing::ElementsAre;

enum class Outcome { Ok, Fail, Throw, StoreTree };

class FakeStage final : public PipelineStage {
  public:
    // Keeps a view of the name and a bare pointer to the counter, so both must outlive the stage;
    // the tests pass literals and a local.
    FakeStage(std::string_view name, Outcome outcome, int* runs)
        : name_(name), outcome_(outcome), runs_(runs) {}
    std::string_view name() const override { return name_; }
    tl::expected<void, StageError> run(PipelineContext& context) const override {
        // Counted before the outcome is acted on, so failing and throwing runs count too.
        ++*runs_;
        switch (outcome_) {
            case Outcome::Ok:
                return {};
            case Outcome::Fail:
                // Wrapping makes "outer" the message and "inner" its cause, which detailed()
                // prints as "outer: inner".
                return tl::unexpected(StageError::from("inner").context("outer"));
            case Outcome::Throw:
                throw std::runtime_error("thrown");
            case Outcome::StoreTree:
                context.doc_tree = DocTree{{TreeNode{}}, std::nullopt};
                return {};
        }
        return {};
    }

  private:
    std::string_view name_;
    Outcome outcome_;
    int* runs_;
};

std::vector<std::string> messages(const common::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        // Checked for each record, so one from another target or from outside the runner's span
        // fails the test.
        EXPECT_EQ(r.target, "quenda::pipeline::pipeline_impl");
        EXPECT_EQ(r.spans, "run");
        out.push_back(r.message);
    }
    return out;
}

TEST(Runner, RunsEveryStageInOrderAndReturnsTheStoredTree) {
    common::log::Capture capture("quenda::pipeline=info");
    int runs = 0;
    Pipeline stages;
    stages.push_back(std::make_unique<FakeStage>("one", Outcome::Ok, &runs));
    stages.push_back(std::make_unique<FakeStage>("two", Outcome::StoreTree, &runs));
    const auto tree = execute_stages(stages, {}, hollin_sys::DocType::Pdf);
    ASSERT_THAT(tree, IsOk());
    EXPECT_EQ(tree->tree.size(), 1u);
    EXPECT_THAT(messages(capture), ElementsAre("Starting stage: one", "Completed stage: one",
                                               "Starting stage: two", "Completed stage: two"));
}

TEST(Runner, StopsAtTheFirstFailureAndReportsNoTreeWithItsReason) {
    // A returned error and an exception must look alike to the caller; the exception's what() text
    // becomes the reason.
    for (Outcome outcome : {Outcome::Fail, Outcome::Throw}) {
        common::log::Capture capture("quenda::pipeline=info");
        int runs = 0;
        Pipeline stages;
        stages.push_back(std::make_unique<FakeStage>("one", outcome, &runs));
        stages.push_back(std::make_unique<FakeStage>("two", Outcome::StoreTree, &runs));
        const auto tree = execute_stages(stages, {}, hollin_sys::DocType::Pdf);
        const std::string reason = outcome == Outcome::Fail ? "outer: inner" : "thrown";
        EXPECT_THAT(tree, IsErrorWithText("No doc tree found: " + reason));
        // The second stage would have stored a tree, so a count of 1 shows that it was not
        // reached.
        EXPECT_EQ(runs, 1);
        EXPECT_THAT(messages(capture), ElementsAre("Starting stage: one", "Stage 'one' failed: " + reason));
        EXPECT_EQ(capture.records().back().level, common::log::Level::error);
    }
}

TEST(Runner, TheSharedPipelineHasTheSixStagesInOrder) {
    const Pipeline& pipeline = shared_pipeline();
    // The same address on a second call shows that the pipeline is built once and shared.
    EXPECT_EQ(&pipeline, &shared_pipeline());
    std::vector<std::string_view> names;
    for (const auto& stage : pipeline)
        names.push_back(stage->name());
    EXPECT_THAT(names, ElementsAre("ExtractParagraphStage", "detect_layout", "SanitizeTextStage",
                                   "MergeParagraphStage", "rectification_attr", "build_output"));
}

}  // namespace
}  // namespace quenda
