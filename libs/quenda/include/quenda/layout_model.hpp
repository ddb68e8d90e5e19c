// The page-layout detection model: which model file is loaded, one ONNX Runtime session per thread, and
// inference of one page image (letterbox to 1600×1600, run, decode, per-class suppression).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quenda/image.hpp"
#include "quenda/onnx_session.hpp"

namespace quenda::yolo {

inline constexpr std::uint32_t kInputSide = 1600;
inline constexpr std::uint8_t kCanvasFill = 114;
inline constexpr float kScoreThreshold = 0.3f;
inline constexpr float kCandidateThreshold = 0.2f;
inline constexpr float kIouThreshold = 0.5f;
inline constexpr std::size_t kMaxBoxes = 300;
inline constexpr std::uint64_t kMaxClass = 11;
inline constexpr const char* kInputName = "images";
inline constexpr const char* kOutputName = "output0";
inline constexpr const char* kDefaultModelName = "default.onnx";

// ---- Model file ------------------------------------------------------------------------------------------

// Whether the file name's extension is exactly "onnx".
bool is_onnx_file(const std::filesystem::path& path);

// The newest ".onnx" file of the directory (later in the listing on equal times), or nothing; problems are
// logged, never returned.
std::optional<std::string> resolve_model_path(const std::filesystem::path& dir);

// "model" beside the running program.
std::filesystem::path builtin_model_dir();

// The variables of the nearest ".env" (in `start` or its nearest parent that has one), up to its first bad
// line; empty when there is none or it cannot be read. The environment is not touched.
std::map<std::string, std::string> read_dotenv(const std::filesystem::path& start);

// The model file: `LAYOUT_MODEL_PATH` (a directory) when it yields one, else the built-in directory's newest,
// else "default.onnx" in the built-in directory.
std::string choose_model_path(const std::optional<std::string>& layout_model_path,
                              const std::filesystem::path& builtin_dir);

// Process-wide settings, set on the main thread before detection starts. The override (a model file, or a
// directory searched like the others) is tried before the usual order. Intra-op threads of each session:
// nullopt for ONNX Runtime's default; unless changed, the cores divided by the page-job pool's workers
// (about a quarter of the cores), so that their sessions together use every core once.
void set_model_override(std::optional<std::string> path);
void set_intra_op_threads(std::optional<int> threads);

// The model file the next new session of this process loads, chosen as described above.
std::string current_model_path();

// The calling thread's session, made on first use and kept for the thread's life, from the model's bytes
// that the process reads once and shares. A model that cannot be read or loaded gives its error ("Failed
// to load the layout model PATH: ...", logged once per process) now and on every later call, in every
// thread, without trying again.
[[nodiscard]] tl::expected<onnx::Session*, std::string> layout_session_slot();

// Runs job(0) ... job(count - 1) on the page-job threads (about a quarter of the cores, each with its own
// session) and waits for them; the calling thread runs none. With `prepare`, the calling thread first runs
// prepare(i), one at a time and only once there is room for one more page (across all callers), and the
// page goes on only when it gives true: before(i) on the shared worker pool (page preparation needs no
// session), then job(i). An exception of `prepare` ends the call once the pages handed over are done.
void run_page_jobs(std::size_t count, const std::function<void(std::size_t)>& job);
void run_page_jobs(std::size_t count, const std::function<bool(std::size_t)>& prepare,
                   const std::function<void(std::size_t)>& before,
                   const std::function<void(std::size_t)>& job);

// Whether sessions can be made: the first call in the process makes one on a pool worker (which keeps it);
// later calls give the remembered outcome.
[[nodiscard]] tl::expected<void, std::string> layout_model_ready();

// How many sessions this process has made (for tests and logs).
std::size_t layout_sessions_created();

// ---- Inference -------------------------------------------------------------------------------------------

struct Letterbox {
    image::RgbImage canvas;
    float scale = 0;
    std::uint32_t pad_x = 0;
    std::uint32_t pad_y = 0;
};

// Where a page image of width × height lands on the canvas.
struct LetterboxGeometry {
    float scale = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pad_x = 0;
    std::uint32_t pad_y = 0;
};
LetterboxGeometry letterbox_geometry(std::uint32_t width, std::uint32_t height);

[[nodiscard]] tl::expected<Letterbox, std::string> letterbox_image(const image::RgbImage& page);

struct InputTensor {
    std::vector<float> data;  // [1, 3, 1600, 1600]
    std::array<std::int64_t, 4> shape{1, 3, kInputSide, kInputSide};
    float scale = 0;
    std::uint32_t pad_x = 0;
    std::uint32_t pad_y = 0;
};

// Plane `channel` of interleaved RGB bytes, each byte divided by 255.
void fill_channel_plane(const std::uint8_t* rgb, std::size_t pixels, int channel, float* plane);

[[nodiscard]] tl::expected<InputTensor, std::string> preprocess_image(const image::RgbImage& page);

struct Detections {
    std::vector<std::array<float, 4>> boxes;  // x1 y1 x2 y2
    std::vector<float> scores;
    std::vector<std::uint64_t> classes;

    std::size_t size() const { return scores.size(); }
};

// The rows of "output0" above the score threshold, mapped back to page-image pixels, then suppressed.
Detections decode_detections(const onnx::Tensor& output, std::uint32_t width, std::uint32_t height,
                             float scale, std::uint32_t pad_x, std::uint32_t pad_y);

Detections non_max_suppression(const Detections& in);

// One detected region in pixels of the page image.
struct Detection {
    float x1 = 0;
    float y1 = 0;
    float x2 = 0;
    float y2 = 0;
    float score = 0;
    std::uint8_t class_id = 0;
};

// The detections of one page image, highest score first, at most 300, classes 0 to 11.
[[nodiscard]] tl::expected<std::vector<Detection>, std::string> yolo_predict(const image::RgbImage& page);
// The same from the page image's tensor made by preprocess_image (`image_width` × `image_height` is the
// page image's size).
[[nodiscard]] tl::expected<std::vector<Detection>, std::string> yolo_predict_prepared(
    InputTensor& tensor, std::uint32_t image_width, std::uint32_t image_height);

// Runs the thread's session on a prepared tensor and decodes "output0" (`image_width` × `image_height` is
// the page image's size).
[[nodiscard]] tl::expected<Detections, std::string> run_layout_model(InputTensor& tensor,
                                                                     std::uint32_t image_width,
                                                                     std::uint32_t image_height);

}  // namespace quenda::yolo
