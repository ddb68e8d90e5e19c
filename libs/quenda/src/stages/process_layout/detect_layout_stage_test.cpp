/*
 * Exercises the layout stage end to end on small PDF fixtures, and two of its helpers directly:
 * cutting picture regions out of a rendered page, and rendering a page under a size limit. The
 * stage tests choose a model through a process-wide override, fill a PipelineContext with PDF
 * bytes, run the stage, then read the page layouts, paragraphs or captured log messages it left.
 * Since the override and the render limit outlive a test, each is put back after use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <tbb/info.h>

#include "common/log.hpp"
#include "quenda/layout_model.hpp"
#include "quenda/layout_stage.hpp"
#include "stages/stages.hpp"
#include "test_support/temp_dir.hpp"

namespace quenda {
namespace {

// Binary mode keeps the PDF bytes unchanged on platforms that translate line ends. A file that
// cannot be opened gives an empty vector, not an error, so a wrong fixture path shows up only in
// the assertions of the calling test.
std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(QUENDA_LAYOUT_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const auto text = s.str();
    return {text.begin(), text.end()};
}

image::RgbImage gradient(std::uint32_t w, std::uint32_t h) {
    // Three bytes to a pixel; widening w first keeps the product from wrapping at 32 bits.
    image::RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        // 253 shares no factor with 3, so the pattern drifts across the channels; with 255 it
        // would repeat every 85 pixels.
        img.pixels[i] = static_cast<std::uint8_t>(i % 253);
    }
    return img;
}

// A picture that cannot be decoded or measured counts as 0×0, so the comparison in the test fails
// instead of an empty optional being dereferenced.
std::pair<std::uint32_t, std::uint32_t> png_size_of(const Paragraph& p) {
    auto png = image::base64_decode(p.base64.value_or(""));
    return png ? image::png_size(*png).value_or(std::pair<std::uint32_t, std::uint32_t>{})
               : std::pair<std::uint32_t, std::uint32_t>{};
}

TEST(RegionImages, PicturesOnlyClampedToThePage) {
    // Boxes are in page units on a 200×200 page, while the image is 600×600, three pixels to a
    // unit. The first box covers 300×150 pixels and comes out as 100×50; the second is no picture;
    // the third runs from 450 to 750 and is cut at 600; the fourth starts at 1500, past the edge.
    PageLayout layout{{LayoutBox{10, 20, 110, 70, 0.9f, kPictureClass}, LayoutBox{0, 0, 50, 50, 0.8f, 1},
                       LayoutBox{150, 150, 250, 250, 0.7f, kPictureClass},
                       LayoutBox{500, 500, 600, 600, 0.6f, kPictureClass}},
                      3,
                      kRenderScale,
                      200,
                      200};
    auto images = extract_region_images(layout, gradient(600, 600));
    ASSERT_EQ(images.size(), 2u);  // the box wholly outside the page image has no picture
    EXPECT_EQ(png_size_of(images[0]), (std::pair<std::uint32_t, std::uint32_t>{100, 50}));
    EXPECT_EQ(images[0].type, ParagraphType::Image);
    EXPECT_EQ(images[0].positions.page_nos, std::vector<std::int32_t>{3});
    // The hint is in page units, 70 − 20, not the 150 rendered pixels.
    EXPECT_EQ(images[0].positions.height_hint, 50.0f);
    EXPECT_TRUE(images[0].lines.empty());
    // Past the image's edge: 150 of 300 pixels remain on each axis, fitted into 100×100.
    EXPECT_EQ(png_size_of(images[1]), (std::pair<std::uint32_t, std::uint32_t>{100, 100}));
}

// Matches on the start of a message, since the rest may vary with paths, page numbers or error
// texts.
std::ptrdiff_t count_messages(const common::log::Capture& logs, std::string_view start) {
    const auto records = logs.records();
    return std::count_if(records.begin(), records.end(),
                         [&](const common::log::Record& r) { return r.message.starts_with(start); });
}

TEST(DetectLayoutStage, WithoutAModelNothingIsRenderedAndTheTreePassesThrough) {
    common::log::Capture logs("info");
    yolo::set_model_override("/nonexistent/model-dir");
    // Two documents of three pages give six chances to repeat the load message, so a count of one
    // shows that the failure is remembered.
    for (int document = 0; document < 2; ++document) {
        PipelineContext context;
        context.content = fixture("pages3.pdf");
        context.paragraphs.emplace_back(Paragraph{});
        // Starts as an error, so the assertion cannot pass unless the run assigned its result.
        tl::expected<void, StageError> ok = tl::unexpected(StageError::from("not run"));
        std::thread([&] { ok = make_layout_stage()->run(context); }).join();
        ASSERT_TRUE(ok) << ok.error().message;
        EXPECT_TRUE(context.page_layouts.empty());
        EXPECT_EQ(context.paragraphs.size(), 1);
    }
    yolo::set_model_override(std::nullopt);
    // Learnt once for the process, not once per page or document; no page is rendered or detected.
    EXPECT_EQ(count_messages(logs, "Failed to load the layout model "), 1);
    EXPECT_EQ(count_messages(logs, "No model files found in any location."), 1);
    EXPECT_EQ(count_messages(logs, "Processing batch of pages "), 0);
    EXPECT_EQ(count_messages(logs, "Failed to process page "), 0);
}

TEST(DetectLayoutStage, APageThatFailsDetectionIsLoggedAndSkipped) {
    common::log::Capture logs("info");
    yolo::set_model_override(std::string(QUENDA_TEST_MODELS) + "/no_output0.onnx");
    PipelineContext context;
    context.content = fixture("pages3.pdf");
    tl::expected<void, StageError> ok = tl::unexpected(StageError::from("not run"));
    std::thread([&] { ok = make_layout_stage()->run(context); }).join();
    // Reset ahead of the assertions: a failing ASSERT leaves the test at once and would carry the
    // override into the next one.
    yolo::set_model_override(std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(context.page_layouts.empty());
    for (int page = 0; page < 3; ++page) {
        // The colon closes the number, so a search for page 1 could not also match page 10.
        EXPECT_EQ(count_messages(logs, "Failed to process page " + std::to_string(page) + ": "), 1) << page;
    }
}

TEST(DetectLayoutStage, SessionsLiveOnThePoolWorkersFromBytesReadOnce) {
    test_support::TempDir dir("quenda-layout-");
    std::filesystem::copy_file(std::string(QUENDA_TEST_MODELS) + "/contract.onnx", dir / "model.onnx");
    yolo::set_model_override((dir / "model.onnx").string());
    ASSERT_TRUE(yolo::layout_model_ready());
    // Taken after the readiness check, so a session made by that check is not counted below.
    const std::size_t before = yolo::layout_sessions_created();
    // The file is read once; sessions made later take the bytes already read.
    std::filesystem::remove(dir / "model.onnx");

    constexpr int kCallers = 8;
    // Sized before the threads start and never resized, so the reference each caller holds stays
    // valid.
    std::vector<PipelineContext> contexts(kCallers);
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (auto& context : contexts) {
        context.content = fixture("pages25.pdf");
        callers.emplace_back([&context, &failures] {
            if (!make_layout_stage()->run(context)) {
                ++failures;
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    // Only after the joins, so no caller sees the model change during its run.
    yolo::set_model_override(std::nullopt);
    EXPECT_EQ(failures.load(), 0);
    for (const auto& context : contexts) {
        EXPECT_EQ(context.page_layouts.size(), 25u);
    }
    // The eight callers only wait: every session belongs to a worker of the pool, one each.
    const auto workers = static_cast<std::size_t>(tbb::info::default_concurrency());
    // TBB's default concurrency includes a slot for the calling thread, so the pool has one worker
    // fewer: at a concurrency of 8, at most 7 new sessions.
    EXPECT_LT(yolo::layout_sessions_created() - before, workers);
}

TEST(DetectLayoutStage, BatchesOfTenPages) {
    common::log::Capture logs("info");
    yolo::set_model_override(std::string(QUENDA_TEST_MODELS) + "/contract.onnx");
    PipelineContext context;
    context.content = fixture("pages25.pdf");
    tl::expected<void, StageError> ok = tl::unexpected(StageError::from("not run"));
    std::thread([&] { ok = make_layout_stage()->run(context); }).join();
    yolo::set_model_override(std::nullopt);
    ASSERT_TRUE(ok);
    std::vector<std::string> batches;
    for (const auto& r : logs.records()) {
        if (r.message.starts_with("Processing batch of pages ")) {
            batches.push_back(r.message);
        }
    }
    // Page numbers count from zero and both ends are included: 25 pages make 10, 10 and 5.
    EXPECT_EQ(batches,
              (std::vector<std::string>{"Processing batch of pages 0-9", "Processing batch of pages 10-19",
                                        "Processing batch of pages 20-24"}));
    ASSERT_EQ(context.page_layouts.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        // Layouts must stand in page order, whatever order the pages finish in.
        EXPECT_EQ(context.page_layouts[i].page_no, static_cast<std::int32_t>(i));
        EXPECT_EQ(context.page_layouts[i].scale, kRenderScale);
    }
    // The contract model's grid holds pictures (class 6), so image paragraphs follow, in page order.
    ASSERT_FALSE(context.paragraphs.empty());
    EXPECT_EQ(context.paragraphs.front().read()->positions.page_nos.front(), 0);
    EXPECT_EQ(context.paragraphs.back().read()->positions.page_nos.front(), 24);
}

TEST(DetectLayoutStage, APageWithoutDetectionsStillGetsItsLayout) {
    yolo::set_model_override(std::string(QUENDA_TEST_MODELS) + "/batch2.onnx");
    PipelineContext context;
    context.content = fixture("pages3.pdf");
    tl::expected<void, StageError> ok = tl::unexpected(StageError::from("not run"));
    std::thread([&] { ok = make_layout_stage()->run(context); }).join();
    yolo::set_model_override(std::nullopt);
    ASSERT_TRUE(ok);
    ASSERT_EQ(context.page_layouts.size(), 3u);
    for (const auto& layout : context.page_layouts) {
        EXPECT_TRUE(layout.boxes.empty());
        // Page units again: the same page renders at 1800×2400 pixels.
        EXPECT_EQ(layout.page_width, 600.0f);
        EXPECT_EQ(layout.page_height, 800.0f);
    }
    EXPECT_TRUE(context.paragraphs.empty());
}

TEST(DetectLayoutStage, RefusesBytesThatAreNoPdf) {
    PipelineContext context;
    const std::string junk = "not a pdf at all";
    context.content.assign(junk.begin(), junk.end());
    auto r = make_layout_stage()->run(context);
    // Must hold before error() is read, which is undefined on a result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("MuPDF error"));
}

TEST(DetectLayoutStage, AHugePageIsARenderFailure) {
    const auto limit = page_render_limit();
    // At three pixels to a unit the 600×800 page needs 1800×2400, well over this limit.
    set_page_render_limit(1000);
    auto image = render_pdf_page(fixture("pages3.pdf"), 0, kRenderScale);
    set_page_render_limit(limit);
    ASSERT_FALSE(image);
    EXPECT_THAT(image.error(),
                ::testing::HasSubstr("Failed to convert page 0 to image: the page of 1800x2400 pixels"));
}

}  // namespace
}  // namespace quenda
