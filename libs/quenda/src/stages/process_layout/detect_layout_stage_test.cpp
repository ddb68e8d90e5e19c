#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "quenda/layout_model.hpp"
#include "quenda/layout_stage.hpp"
#include "stages/stages.hpp"

namespace quenda {
namespace {

std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(QUENDA_LAYOUT_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const auto text = s.str();
    return {text.begin(), text.end()};
}

image::RgbImage gradient(std::uint32_t w, std::uint32_t h) {
    image::RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
        img.pixels[i] = static_cast<std::uint8_t>(i % 253);
    }
    return img;
}

std::pair<std::uint32_t, std::uint32_t> png_size_of(const Paragraph& p) {
    auto png = image::base64_decode(p.base64.value_or(""));
    return png ? image::png_size(*png).value_or(std::pair<std::uint32_t, std::uint32_t>{})
               : std::pair<std::uint32_t, std::uint32_t>{};
}

TEST(RegionImages, PicturesOnlyClampedToThePage) {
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
    EXPECT_EQ(images[0].positions.height_hint, 50.0f);
    EXPECT_TRUE(images[0].lines.empty());
    // Past the image's edge: 150 of 300 pixels remain on each axis, fitted into 100×100.
    EXPECT_EQ(png_size_of(images[1]), (std::pair<std::uint32_t, std::uint32_t>{100, 100}));
}

TEST(DetectLayoutStage, EveryPageFailingStillYieldsATree) {
    common::log::Capture logs("info");
    yolo::set_model_override("/nonexistent/model-dir");
    Pipeline stages;
    stages.push_back(make_layout_stage());
    stages.push_back(stages::make_build_output_stage());
    tl::expected<DocTree, StageError> tree = tl::unexpected(StageError::from("not run"));
    // A fresh thread keeps this test's failed session slots away from the other tests' threads.
    std::thread([&] {
        tree = execute_stages(stages, fixture("pages3.pdf"), hollin_sys::DocType::Pdf);
    }).join();
    yolo::set_model_override(std::nullopt);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_TRUE(tree->tree.empty());
    for (int page = 0; page < 3; ++page) {
        bool found = false;
        for (const auto& r : logs.records()) {
            found = found || r.message.starts_with("Failed to process page " + std::to_string(page) + ": ");
        }
        EXPECT_TRUE(found) << page;
    }
}

TEST(DetectLayoutStage, RefusesBytesThatAreNoPdf) {
    PipelineContext context;
    const std::string junk = "not a pdf at all";
    context.content.assign(junk.begin(), junk.end());
    auto r = make_layout_stage()->run(context);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("MuPDF error"));
}

TEST(DetectLayoutStage, AHugePageIsARenderFailure) {
    const auto limit = page_render_limit();
    set_page_render_limit(1000);
    auto image = render_pdf_page(fixture("pages3.pdf"), 0, kRenderScale);
    set_page_render_limit(limit);
    ASSERT_FALSE(image);
    EXPECT_THAT(image.error(),
                ::testing::HasSubstr("Failed to convert page 0 to image: the page of 1800x2400 pixels"));
}

}  // namespace
}  // namespace quenda
