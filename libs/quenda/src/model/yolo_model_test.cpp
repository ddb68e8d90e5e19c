/*
 * Checks the layout model's path from a page image to detections: letterboxing into a 1600×1600
 * canvas, conversion to a planar float tensor, inference, decoding back to page coordinates and
 * suppression of overlaps. Some tests call one stage directly with hand-made input, while others
 * run small ONNX files through the whole model call. The chosen model file is a global override,
 * so a test sets it, runs the model on a fresh thread and clears it again. The later tests build
 * temporary directories to check which model file is picked and what is logged on the way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "common/log.hpp"
#include "quenda/layout_model.hpp"
#include "test_support/temp_dir.hpp"

namespace quenda::yolo {
namespace {

const std::string kModels = QUENDA_TEST_MODELS;
// The log checks match on this target as well as on level and text, so it has to equal the one the
// model code logs under.
constexpr std::string_view kTarget = "quenda::model::yolo::yolo_model";

// Builds tightly packed RGB rows with no padding, three bytes to a pixel. The width is widened
// before multiplying so that the size is computed in size_t.
image::RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    image::RgbImage img{w, h, {}};
    img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
    }
    return img;
}

// Input size, expected size of the resized picture, and expected left and top margins in canvas
// pixels.
struct LetterboxCase {
    std::uint32_t w, h, new_w, new_h, pad_x, pad_y;
};

TEST(Letterbox, FitsThePageIntoTheSquare) {
    // For the first case the longer side gives the scale 1600 / 2526 = 0.63341, so the width
    // becomes 1786 × 0.63341 = 1131 and the left margin (1600 − 1131) / 2 = 234, rounded down. The
    // last case shows that a small page is enlarged too.
    for (const auto& c : std::vector<LetterboxCase>{{1786, 2526, 1131, 1600, 234, 0},
                                                    {3000, 1500, 1600, 800, 0, 400},
                                                    {800, 800, 1600, 1600, 0, 0}}) {
        auto box = letterbox_image(solid(c.w, c.h, 255, 255, 255));
        ASSERT_TRUE(box) << box.error();
        EXPECT_EQ(box->pad_x, c.pad_x) << c.w << "x" << c.h;
        EXPECT_EQ(box->pad_y, c.pad_y) << c.w << "x" << c.h;
        EXPECT_EQ(box->canvas.width, 1600u);
        // The resized picture is white and the margins keep the fill: find the picture's extent.
        const auto& px = box->canvas.pixels;
        // Reads the red byte alone, which is enough to tell the white picture from the fill.
        auto at = [&](std::uint32_t x, std::uint32_t y) {
            return px[(static_cast<std::size_t>(y) * 1600 + x) * 3];
        };
        const std::uint32_t mid_y = c.pad_y + c.new_h / 2;
        const std::uint32_t mid_x = c.pad_x + c.new_w / 2;
        // Without this condition pad_x - 1 would wrap around for the two cases that have no side
        // margin.
        if (c.pad_x > 0) {
            EXPECT_EQ(at(c.pad_x - 1, mid_y), kCanvasFill);
            EXPECT_EQ(at(c.pad_x + c.new_w, mid_y), kCanvasFill);
        }
        // The outermost columns and rows of the picture must already be white, so a size or offset
        // wrong by one pixel fails here. For 3000×1500 the rows checked are 400 and 1199.
        EXPECT_EQ(at(c.pad_x, mid_y), 255);
        EXPECT_EQ(at(c.pad_x + c.new_w - 1, mid_y), 255);
        EXPECT_EQ(at(mid_x, c.pad_y), 255);
        EXPECT_EQ(at(mid_x, c.pad_y + c.new_h - 1), 255);
    }
    auto box = letterbox_image(solid(1786, 2526, 0, 0, 0));
    ASSERT_TRUE(box);
    EXPECT_NEAR(box->scale, 0.63341f, 1e-5f);
}

TEST(Letterbox, RefusesAnEmptyImage) {
    auto box = letterbox_image(image::RgbImage{});
    ASSERT_FALSE(box);
    EXPECT_THAT(box.error(), ::testing::HasSubstr("empty"));
}

TEST(Preprocess, FillsPlanesInRgbOrderOverTheGreyCanvas) {
    // 800×1600 is kept at scale 1 in the middle half; the channel means of the contract model then show the
    // fill, the division by 255 and the plane order at once.
    auto tensor = preprocess_image(solid(800, 1600, 200, 100, 50));
    ASSERT_TRUE(tensor) << tensor.error();
    EXPECT_EQ(tensor->pad_x, 400u);
    // Values per colour plane; the planes follow one another, so plane + 800 is the green value of
    // row 0, column 800. That column lies inside the picture (400 to 1199), while column 0 lies in
    // the margin.
    const std::size_t plane = 1600 * 1600;
    EXPECT_FLOAT_EQ(tensor->data[0], 114.0f / 255.0f);
    EXPECT_FLOAT_EQ(tensor->data[800], 200.0f / 255.0f);
    EXPECT_FLOAT_EQ(tensor->data[plane + 800], 100.0f / 255.0f);
    EXPECT_FLOAT_EQ(tensor->data[2 * plane + 800], 50.0f / 255.0f);

    auto session = onnx::Session::create(kModels + "/contract.onnx");
    ASSERT_TRUE(session) << session.error().message;
    auto out = session->run(kInputName, tensor->data, tensor->shape, {kOutputName});
    ASSERT_TRUE(out && out->front());
    // The model's float mean over 2.56 million values carries a rounding error near 1e-3.
    const auto& row = out->front()->data;
    // Half the canvas is picture and half is fill, so the red mean is (200 + 114) / 2 / 255 =
    // 0.6157 and the model should return about 40.6157. The constants subtracted here are offsets
    // in the model's output.
    EXPECT_NEAR(row[0] - 40.0f, (200 + 114) / 2.0f / 255.0f, 2e-3f);
    EXPECT_NEAR(row[1] - 40.0f, (100 + 114) / 2.0f / 255.0f, 2e-3f);
    EXPECT_NEAR(row[2] - 100.0f, (50 + 114) / 2.0f / 255.0f, 2e-3f);
}

// Flattens the rows into one output tensor, row after row. The column count comes from the first
// row, so rows must have equal length; no rows at all gives the shape {1, 0, 6}.
onnx::Tensor table(std::vector<std::vector<float>> rows, std::vector<std::int64_t> shape = {}) {
    onnx::Tensor t;
    for (const auto& r : rows) {
        t.data.insert(t.data.end(), r.begin(), r.end());
    }
    t.shape = shape.empty()
                  ? std::vector<std::int64_t>{1, static_cast<std::int64_t>(rows.size()),
                                              static_cast<std::int64_t>(rows.empty() ? 6 : rows[0].size())}
                  : shape;
    return t;
}

TEST(Decode, MapsBoxesBackToThePageImage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A 1786×2526 page: scale 0.63341, pad_x 234.
    auto d = decode_detections(table({{100, 10, 200, 50, 0.9f, 1},      // wholly in the left margin
                                      {1300, 100, 1500, 300, 0.8f, 2},  // past the right edge
                                      {nan, 100, 600, 300, 0.7f, 3}}),  // a coordinate that is no number
                               1786, 2526, 1600.0f / 2526.0f, 234, 0);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d.boxes[0][0], 0.0f);
    EXPECT_EQ(d.boxes[0][2], 0.0f);
    EXPECT_EQ(d.boxes[1][2], 1785.0f);
    // Clamping must let NaN through instead of turning it into a page edge, and the row's other
    // coordinates are still mapped, here to about 577.8.
    EXPECT_TRUE(std::isnan(d.boxes[2][0]));
    EXPECT_NEAR(d.boxes[2][2], (600 - 234) * 2526.0f / 1600.0f, 0.01f);
}

// Runs the layout model of `model` on a fresh thread (its own session slot) over a neutral tensor.
tl::expected<Detections, std::string> run_model(const std::string& model) {
    // Set before the thread starts, because the new thread picks its model when it first needs a
    // session.
    set_model_override(kModels + "/" + model);
    // Starts as a failure, so a result that was not assigned cannot pass for a detection list.
    tl::expected<Detections, std::string> result = tl::unexpected(std::string("not run"));
    std::thread([&] {
        InputTensor tensor;
        tensor.data.assign(3 * 1600 * 1600, 0.5f);
        // Scale 1 with a 1600×1600 page keeps the model's coordinates at their own size.
        tensor.scale = 1.0f;
        result = run_layout_model(tensor, 1600, 1600);
    }).join();
    // Cleared after the join, so that the thread has finished with it and the next test does not
    // inherit it.
    set_model_override(std::nullopt);
    return result;
}

TEST(Decode, ScoreAndClassRules) {
    auto d = run_model("rows.onnx");
    ASSERT_TRUE(d) << d.error();
    // Kept: 0.31 (class 1), 0.5 (3.9 → 3), 0.6 (12), 0.7 (−1 → 0); the float nearest 0.3 and NaN are dropped.
    EXPECT_THAT(d->scores, ::testing::ElementsAre(0.7f, 0.6f, 0.5f, 0.31f));
    // Listed in the same descending score order as above, which shows that sorting moves scores
    // and classes together.
    EXPECT_THAT(d->classes, ::testing::ElementsAre(0u, 12u, 3u, 1u));
}

TEST(Decode, ShapesWithoutDetections) {
    // An output shape that cannot be read as detections counts as an empty page, not as an error.
    for (const char* model : {"batch2.onnx", "five_columns.onnx"}) {
        auto d = run_model(model);
        ASSERT_TRUE(d) << model << ": " << d.error();
        EXPECT_EQ(d->size(), 0u) << model;
    }
    auto flat = run_model("flat.onnx");
    ASSERT_TRUE(flat) << flat.error();
    EXPECT_EQ(flat->size(), 1u);
}

TEST(Decode, KeepsThe300Best) {
    auto d = run_model("many.onnx");
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(d->size(), 300u);
    // The model's scores climb in steps of 0.001 up to step 399. Keeping the best 300 leaves steps
    // 399 down to 100.
    EXPECT_FLOAT_EQ(d->scores.front(), 0.31f + 399 * 0.001f);
    EXPECT_FLOAT_EQ(d->scores.back(), 0.31f + 100 * 0.001f);
    // Reverse iterators turn the ascending check into a descending one.
    EXPECT_TRUE(std::is_sorted(d->scores.rbegin(), d->scores.rend()));
}

TEST(Suppression, OverlapRules) {
    auto d = run_model("overlap.onnx");
    ASSERT_TRUE(d) << d.error();
    // IoU 0.6 removes the weaker box, IoU 0.5 keeps both, other classes never remove each other.
    ASSERT_EQ(d->size(), 5u);
    std::vector<float> tops;
    for (const auto& b : d->boxes) {
        tops.push_back(b[1]);
    }
    // The top edge tells which group a survivor came from: one box is left at 0, and two each at
    // 300 and 600.
    EXPECT_THAT(tops, ::testing::UnorderedElementsAre(0.0f, 300.0f, 300.0f, 600.0f, 600.0f));
}

TEST(Suppression, SkipsLowScoresAndNanEdges) {
    // A NaN edge gives the box no area, and min/max skip it in the intersection, so the IoU is huge.
    Detections in;
    in.boxes = {
        {0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, std::numeric_limits<float>::quiet_NaN(), 10}, {0, 0, 10, 10}};
    // The first box falls to the score limit although it has the same place as the winner. The
    // third is removed by the 0.9 box of its class, and the last stays because its class differs.
    in.scores = {0.15f, 0.9f, 0.8f, 0.7f};
    in.classes = {1, 1, 1, 2};
    auto out = non_max_suppression(in);
    EXPECT_THAT(out.scores, ::testing::ElementsAre(0.9f, 0.7f));
}

TEST(LayoutModel, NoOutput0FailsClearly) {
    auto d = run_model("no_output0.onnx");
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error(), ::testing::HasSubstr("output0"));
}

TEST(LayoutModel, OneSessionPerThreadAndARememberedFailure) {
    set_model_override(kModels + "/contract.onnx");
    std::size_t before = 0;
    std::size_t after = 0;
    std::thread([&] {
        // Compared as a difference, since earlier tests may have created sessions too. Two
        // predictions on one thread must add exactly one.
        before = layout_sessions_created();
        auto page = solid(300, 400, 255, 255, 255);
        auto a = yolo_predict(page);
        auto b = yolo_predict(page);
        EXPECT_TRUE(a && b);
        after = layout_sessions_created();
    }).join();
    EXPECT_EQ(after - before, 1u);

    set_model_override(kModels + "/corrupt.onnx");
    // A new thread again, so that no session from the working model is reused. The failed creation
    // counts once, and the second call must return the same error without trying again.
    std::thread([&] {
        before = layout_sessions_created();
        auto page = solid(30, 40, 255, 255, 255);
        auto a = yolo_predict(page);
        auto b = yolo_predict(page);
        ASSERT_FALSE(a);
        ASSERT_FALSE(b);
        EXPECT_EQ(a.error(), b.error());
        after = layout_sessions_created();
    }).join();
    EXPECT_EQ(after - before, 1u);
    set_model_override(std::nullopt);
}

// Each test gets its own instance, hence an empty directory and a fresh log capture. The capture
// starts at trace because the chosen model is reported at that level.
class ModelChoice : public ::testing::Test {
  protected:
    test_support::TempDir dir{"quenda-model-"};
    common::log::Capture logs{"trace"};
};

TEST_F(ModelChoice, NewestModelWins) {
    auto a = dir.write("models/a.onnx", "a");
    auto b = dir.write("models/b.onnx", "b");
    const auto now = std::filesystem::file_time_type::clock::now();
    // Times are set by hand, since two files written in quick succession could carry the same one.
    std::filesystem::last_write_time(a, now - std::chrono::hours(1));
    std::filesystem::last_write_time(b, now);
    EXPECT_EQ(choose_model_path(dir.path().string() + "/models", dir / "builtin"), b.string());
    EXPECT_TRUE(logs.contains(common::log::Level::trace, kTarget, "Using latest model: " + b.string()));
}

TEST_F(ModelChoice, EqualTimesTakeTheLaterListing) {
    auto a = dir.write("m/a.onnx", "a");
    auto b = dir.write("m/b.onnx", "b");
    const auto t = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(a, t);
    std::filesystem::last_write_time(b, t);
    std::filesystem::path last;
    // Directory order is unspecified, so the expected file is found by walking the same directory:
    // on a tie, the entry listed last wins.
    for (const auto& e : std::filesystem::directory_iterator(dir / "m")) {
        last = e.path();
    }
    EXPECT_EQ(resolve_model_path(dir / "m"), last.string());
}

TEST_F(ModelChoice, ProblemsFallBackToTheBuiltInDirectory) {
    auto file = dir.write("model.onnx", "x");
    dir.write("upper/model.ONNX", "x");
    auto builtin = dir.write("builtin/default.onnx", "x");
    // A path that is a file and a path that does not exist both lead to the built-in model, with
    // different log levels.
    EXPECT_EQ(choose_model_path(file.string(), dir / "builtin"), builtin.string());
    EXPECT_TRUE(
        logs.contains(common::log::Level::error, kTarget, "Failed to read model directory: Not a directory"));
    EXPECT_EQ(choose_model_path((dir / "nowhere").string(), dir / "builtin"), builtin.string());
    EXPECT_TRUE(logs.contains(common::log::Level::warn, kTarget,
                              "Model directory does not exist: " + (dir / "nowhere").string()));
    // Resolving a single directory has no fallback of its own: it returns nothing, and
    // choose_model_path is what moves on to the built-in one.
    EXPECT_EQ(resolve_model_path(dir / "upper"), std::nullopt);
    EXPECT_TRUE(logs.contains(common::log::Level::warn, kTarget,
                              "No .onnx files found in: " + (dir / "upper").string()));
}

TEST_F(ModelChoice, NothingAnywhereTriesDefaultOnnx) {
    // The returned path names a file that does not exist; the caller still gets a path, and the
    // log holds the error.
    EXPECT_EQ(choose_model_path(std::nullopt, dir / "builtin"), (dir / "builtin" / "default.onnx").string());
    EXPECT_TRUE(logs.contains(common::log::Level::warn, kTarget,
                              "Model directory does not exist: " + (dir / "builtin").string()));
    EXPECT_TRUE(
        logs.contains(common::log::Level::error, kTarget,
                      "No model files found in any location. Last checked: " + (dir / "builtin").string()));
}

TEST_F(ModelChoice, DotEnvInAParentDirectory) {
    dir.write(".env", "LAYOUT_MODEL_PATH=/srv/models\nOTHER=1\n");
    // The settings file sits two levels above this directory, and one level above the directory
    // used in the last check.
    auto deep = dir.mkdir("a/b");
    auto vars = read_dotenv(deep);
    EXPECT_EQ(vars["LAYOUT_MODEL_PATH"], "/srv/models");
    EXPECT_TRUE(read_dotenv(dir.mkdir("x")).count("OTHER"));
}

TEST(OnnxFile, ExtensionIsCaseSensitive) {
    EXPECT_TRUE(is_onnx_file("a/model.onnx"));
    EXPECT_FALSE(is_onnx_file("a/model.ONNX"));
    // Here "onnx" is the whole file name, with no dot and so no extension.
    EXPECT_FALSE(is_onnx_file("a/onnx"));
}

}  // namespace
}  // namespace quenda::yolo
