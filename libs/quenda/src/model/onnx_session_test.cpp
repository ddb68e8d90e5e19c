/*
 * Checks the ONNX session wrapper against model files on disk: the library's version, a good run,
 * the errors for a wrong input name, an absent file and a corrupt one, and use from several
 * threads. Runs take constant colour planes from planes() with the shape kShape, so the expected
 * output can be worked out by hand. Results come in two layers, one for the run and one for the
 * single output, and both are tested before a tensor is read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quenda/onnx_session.hpp"

namespace quenda::onnx {
namespace {

const std::string kModels = QUENDA_TEST_MODELS;
constexpr std::int64_t kSide = 1600;
// Values in one channel: 1600 * 1600 = 2,560,000, so planes() returns 7,680,000 floats, the
// product of kShape.
constexpr std::size_t kPlane = kSide * kSide;

// The channels lie one after another, not interleaved, as the order 1, 3, height, width in kShape
// needs. Separate constants make a swapped channel show in the output.
std::vector<float> planes(float r, float g, float b) {
    std::vector<float> data(3 * kPlane);
    std::fill(data.begin(), data.begin() + kPlane, r);
    std::fill(data.begin() + kPlane, data.begin() + 2 * kPlane, g);
    std::fill(data.begin() + 2 * kPlane, data.end(), b);
    return data;
}

const std::vector<std::int64_t> kShape = {1, 3, kSide, kSide};

TEST(OnnxSession, LoadsTheLibraryOfItsVersion) {
    auto version = runtime_version();
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(*version, "1.30.0");
}

TEST(OnnxSession, RunsTheContractModel) {
    auto session = Session::create(kModels + "/contract.onnx");
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_THAT(session->input_names(), ::testing::ElementsAre("images"));
    EXPECT_THAT(session->output_names(), ::testing::ElementsAre("output0"));

    auto data = planes(0.25f, 0.5f, 0.75f);
    auto out = session->run("images", data, kShape, {"output0"});
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->size(), 1u);
    ASSERT_TRUE(out->front()) << out->front().error().message;
    const Tensor& t = *out->front();
    EXPECT_THAT(t.shape, ::testing::ElementsAre(1, 300, 6));
    // 300 rows of 6 values. This is an ASSERT because the iterators below reach into the data.
    ASSERT_EQ(t.data.size(), 1800u);
    // Row 0 of the grid is 40 40 100 120 0.95 0; the channel means land in columns 0 to 2.
    EXPECT_THAT(std::vector<float>(t.data.begin(), t.data.begin() + 6),
                ::testing::ElementsAre(40.25f, 40.5f, 100.75f, 120.0f, 0.95f, 0.0f));
    // Row 21: column 1, row 1 of the grid, class 9.
    EXPECT_THAT(std::vector<float>(t.data.begin() + 21 * 6, t.data.begin() + 22 * 6),
                ::testing::ElementsAre(116.25f, 140.5f, 176.75f, 220.0f, 0.95f - 21 * 0.002f, 9.0f));
}

TEST(OnnxSession, ReportsAWrongInputName) {
    auto session = Session::create(kModels + "/contract.onnx");
    ASSERT_TRUE(session) << session.error().message;
    auto data = planes(0, 0, 0);
    auto out = session->run("pixels", data, kShape, {"output0"});
    ASSERT_FALSE(out);
    // 2 is the value of ORT_INVALID_ARGUMENT in ort_api.hpp.
    EXPECT_EQ(out.error().code, 2);
    EXPECT_THAT(out.error().message, ::testing::HasSubstr("Invalid input name: pixels"));
}

TEST(OnnxSession, ReportsAMissingModelFile) {
    const std::string path = kModels + "/missing.onnx";
    auto session = Session::create(path);
    ASSERT_FALSE(session);
    // 3 is the value of ORT_NO_SUCHFILE.
    EXPECT_EQ(session.error().code, 3);
    EXPECT_EQ(session.error().message,
              "Load model from " + path + " failed:Load model " + path + " failed. File doesn't exist");
}

TEST(OnnxSession, RefusesACorruptFile) {
    auto session = Session::create(kModels + "/corrupt.onnx");
    ASSERT_FALSE(session);
    // Neither the code nor the wording is pinned down, just that both are present.
    EXPECT_NE(session.error().code, 0);
    EXPECT_FALSE(session.error().message.empty());
}

TEST(OnnxSession, SessionsOnSeveralThreadsRunAtOnce) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&good, i] {
            auto session = Session::create(kModels + "/contract.onnx", SessionOptions{1});
            if (!session) {
                // A thread that gives up here adds nothing, so the final count falls short and the
                // test fails.
                return;
            }
            // Eighths are exact in binary floating point (0, 0.125, 0.25, 0.375), so the == with
            // 40 + v needs no tolerance.
            const float v = 0.125f * static_cast<float>(i);
            auto data = planes(v, v, v);
            for (int run = 0; run < 3; ++run) {
                auto out = session->run("images", data, kShape, {"output0"});
                if (out && out->front() && out->front()->data[0] == 40.0f + v) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads times 3 runs.
    EXPECT_EQ(good.load(), 12);
}

}  // namespace
}  // namespace quenda::onnx
