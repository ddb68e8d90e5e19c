/*
 * Finds layout regions on page images with an ONNX model. A page is scaled onto a square canvas
 * and turned into a tensor, the thread's session runs on it, and the output rows are mapped back
 * to page pixels, thinned by non-maximum suppression and stripped of classes above kMaxClass. The
 * model file is read once per settings generation and its bytes are shared, while each thread
 * keeps its own session. run_page_jobs spreads pages over threads and bounds how many are in
 * flight. Where two locks nest, the cache's comes before the settings'.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <latch>
#include <limits>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "quenda/layout_model.hpp"

namespace quenda::yolo {
namespace {

constexpr std::string_view kTarget = "quenda::model::yolo::yolo_model";

std::string path_text(const std::filesystem::path& p) {
    return common::text::decode_lossy(p.native());
}

// Starts on construction and is never reset, so ms() gives the total so far. The steady clock
// keeps a change of the system time out of the figures.
class Stopwatch {
  public:
    std::string ms() const {
        auto d = std::chrono::steady_clock::now() - start_;
        return fmt::format("{:.2f}", std::chrono::duration<double, std::milli>(d).count());
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A session holds the model's working memory (its activations at 1600×1600, some 150 MB even for a small
// model) for as long as its thread lives. So the model runs on about a quarter of the cores, each session
// spreading one page's run over its share of them; the preparation of the pages uses every core.
unsigned cores() {
    // hardware_concurrency may return 0 when the number is unknown; the floor of 1 keeps the
    // thread counts derived from it above zero.
    return std::max(1u, std::thread::hardware_concurrency());
}
unsigned page_workers() {
    // A quarter rounded up, so never zero: 1 core gives 1 worker, 8 give 2, 10 give 3.
    return (cores() + 3) / 4;
}

// The mutex guards the other members. Code that changes one must also raise generation under the
// same lock, or cached models and sessions stay in use.
struct Settings {
    std::mutex mutex;
    std::optional<std::string> model_override;
    // Each session's share of the cores: 8 cores and 2 workers give 4 threads, 10 cores and 3
    // workers give 3.
    std::optional<int> intra_op_threads = static_cast<int>(std::max(1u, cores() / page_workers()));
    std::uint64_t generation = 0;  // bumped by each change, so that the model is chosen again
};

Settings& settings() {
    static Settings s;
    return s;
}

// Counts attempts to make a session, failed ones too: layout_session_slot adds one before it looks
// at the result.
std::atomic<std::size_t> g_sessions_created{0};

// LAYOUT_MODEL_PATH from the process environment, else from the ".env" read once per process. A value that
// is not valid UTF-8 counts as unset.
std::optional<std::string> layout_model_path_setting() {
    // Looked up from the working directory of the first call; later changes of that directory or
    // of the file go unseen. The environment variable is asked for again on each call.
    static const std::map<std::string, std::string> dotenv = [] {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        return ec ? std::map<std::string, std::string>{} : read_dotenv(cwd);
    }();
    std::optional<std::string> value;
    // A variable that is present hides the .env entry, even if its value is then refused as
    // invalid UTF-8.
    if (const char* v = std::getenv("LAYOUT_MODEL_PATH")) {
        value = v;
    } else if (auto it = dotenv.find("LAYOUT_MODEL_PATH"); it != dotenv.end()) {
        value = it->second;
    }
    if (value && !common::text::is_valid_utf8(*value)) {
        return std::nullopt;
    }
    return value;
}

// The model the process's sessions are made from: chosen and read once (per change of the settings), its
// bytes shared by every session. Once a session cannot be made from them, none can: the failure is kept.
struct LoadedModel {
    // The settings generation this model was chosen under; loaded_model replaces the model once
    // the two differ.
    std::uint64_t generation = 0;
    std::string path;
    std::vector<std::uint8_t> bytes;
    // Set when the file cannot be read or a session cannot be made. Other threads may write it
    // after the model is shared, so it is read under the cache's lock.
    std::optional<std::string> error;
    // Lets layout_model_ready answer at once instead of starting another job.
    bool session_made = false;
};

// The mutex guards the pointer and also the error and session_made members of the model it points
// to.
struct ModelCache {
    std::mutex mutex;
    std::shared_ptr<LoadedModel> model;
};

ModelCache& model_cache() {
    static auto* cache = new ModelCache;  // used by pool threads up to process exit
    return *cache;
}

// Large enough for any page-layout model, small enough that a wrong file is not read for minutes.
constexpr std::uint64_t kLargestModel = std::uint64_t{4} << 30;

std::shared_ptr<LoadedModel> loaded_model() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(settings().mutex);
        // Read before the path is chosen. If the settings change in between, the model carries the
        // older number and the next call loads again; in the reverse order an outdated path could
        // be stored under the new number and stay.
        generation = settings().generation;
    }
    auto& cache = model_cache();
    // Held while the file is read, so threads arriving together wait for one read instead of each
    // doing their own.
    std::lock_guard lock(cache.mutex);
    // A model that failed to load matches too, so the disk is not tried again until the settings
    // change.
    if (cache.model && cache.model->generation == generation) {
        return cache.model;
    }
    auto model = std::make_shared<LoadedModel>();
    model->generation = generation;
    // Takes the settings lock while the cache lock is held. Taking them the other way round
    // elsewhere could deadlock.
    model->path = current_model_path();
    auto bytes = common::fs::read_file(model->path, kLargestModel);
    if (bytes) {
        model->bytes.assign(bytes->begin(), bytes->end());
    } else {
        model->error =
            "Failed to load the layout model " + model->path + ": " + common::fs::to_string(bytes.error());
        common::log::error(kTarget, "{}", *model->error);
    }
    cache.model = model;
    return model;
}

// The thread's session slot.
struct SessionSlot {
    // Goes from empty to ready or failed and stays there until the generation changes; a failed
    // slot answers with its stored error and tries nothing new.
    enum class State { empty, ready, failed } state = State::empty;
    std::optional<onnx::Session> session;
    std::string error;
    std::uint64_t generation = 0;
    bool borrowed = false;
};

// One slot per thread, so its members need no lock.
thread_local SessionSlot t_slot;

// Holds the slot's session for one run; a second borrow on the same thread is a programming error.
class SessionBorrow {
  public:
    explicit SessionBorrow(SessionSlot& slot) : slot_(slot) {
        if (slot_.borrowed) {
            std::fputs("layout session borrowed twice on one thread\n", stderr);
            std::abort();
        }
        slot_.borrowed = true;
    }
    // Runs on each way out of the scope, exceptions included, so an error return cannot leave the
    // slot marked as borrowed.
    ~SessionBorrow() { slot_.borrowed = false; }
    SessionBorrow(const SessionBorrow&) = delete;
    SessionBorrow& operator=(const SessionBorrow&) = delete;

  private:
    SessionSlot& slot_;
};

// Undoes the letterbox for one coordinate and clamps it to 0 through limit - 1. With pad 400,
// scale 0.8 and limit 1000, 600 becomes (600 - 400) / 0.8 = 250, and 1300 becomes 1125, cut to
// 999.
float map_back(float v, std::uint32_t pad, float scale, std::uint32_t limit) {
    // Without this early return a NaN would fail the comparison with 0 and turn into a plausible
    // 0.
    if (std::isnan(v)) {
        return v;
    }
    float m = (v - static_cast<float>(pad)) / scale;
    m = m > 0.0f ? m : 0.0f;
    const float hi = static_cast<float>(limit) - 1.0f;
    return m < hi ? m : hi;
}

// Truncates, so 9.7 gives 9. NaN and negatives give 0 and values from 2^64 up give the maximum,
// because converting a float that does not fit the integer type is undefined behaviour.
std::uint64_t class_number(float v) {
    if (!(v > 0.0f)) {
        return 0;
    }
    if (v >= 18446744073709551616.0f) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(v);
}

// NaN gives 0 as well, since it fails the comparison.
float non_negative(float v) {
    return v > 0.0f ? v : 0.0f;
}

}  // namespace

// Case matters: "a.ONNX" does not match.
bool is_onnx_file(const std::filesystem::path& path) {
    return path.extension() == ".onnx";
}

// Picks the .onnx file with the newest write time directly inside dir; subdirectories are not
// searched. An absent or unreadable directory and one with no match give nullopt after a log
// entry, which lets callers go on to the next place.
std::optional<std::string> resolve_model_path(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto st = std::filesystem::status(dir, ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) {
        common::log::warn(kTarget, "Model directory does not exist: {}", path_text(dir));
        return std::nullopt;
    }
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        common::log::error(kTarget, "Failed to read model directory: {}", ec.message());
        return std::nullopt;
    }
    std::optional<std::filesystem::path> best;
    std::optional<std::filesystem::file_time_type> best_time;
    // A read error partway ends the scan and keeps the best file found so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const auto& entry = *it;
        if (!is_onnx_file(entry.path())) {
            continue;
        }
        std::error_code tec;
        auto t = entry.last_write_time(tec);
        // A file whose time cannot be read stays in the running, so a directory with just that
        // file still yields a model.
        std::optional<std::filesystem::file_time_type> time;
        if (!tec) {
            time = t;
        }
        // Later entries win ties; an unknown time ranks below every known one.
        bool take = !best || (time && (!best_time || *time >= *best_time)) || (!time && !best_time);
        if (take) {
            best = entry.path();
            best_time = time;
        }
    }
    if (!best) {
        common::log::warn(kTarget, "No .onnx files found in: {}", path_text(dir));
        return std::nullopt;
    }
    auto text = path_text(*best);
    common::log::trace(kTarget, "Using latest model: {}", text);
    return text;
}

std::filesystem::path builtin_model_dir() {
    std::error_code ec;
    // This link leads to the running program on Linux. If it cannot be read, the result is the
    // relative path "model", which depends on the working directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path{} : exe.parent_path()) / "model";
}

// Climbs from start towards the root and uses the first .env it meets; files further up are not
// merged in. That first file ends the search even if it cannot be opened, with an empty result.
std::map<std::string, std::string> read_dotenv(const std::filesystem::path& start) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto dir = start;; dir = dir.parent_path()) {
        auto file = dir / ".env";
        if (std::filesystem::is_regular_file(file, ec)) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                return out;
            }
            std::stringstream buffer;
            buffer << in.rdbuf();
            for (auto& [key, value] : common::env::parse(buffer.str()).entries) {
                // emplace leaves an existing key alone, so the first of two entries with the same
                // name counts.
                out.emplace(key, value);
            }
            return out;
        }
        // The root is its own parent, which ends an absolute path. A relative one ends at its
        // first component: "a/b" is followed by "a" and then stops.
        if (!dir.has_parent_path() || dir.parent_path() == dir) {
            return out;
        }
    }
}

// Tries the configured directory, then the built-in one. It always returns a path, so a total
// failure appears later, when loaded_model cannot read the file.
std::string choose_model_path(const std::optional<std::string>& layout_model_path,
                              const std::filesystem::path& builtin_dir) {
    if (layout_model_path) {
        if (auto p = resolve_model_path(*layout_model_path)) {
            return *p;
        }
    }
    if (auto p = resolve_model_path(builtin_dir)) {
        return *p;
    }
    common::log::error(kTarget, "No model files found in any location. Last checked: {}",
                       path_text(builtin_dir));
    return path_text(builtin_dir / kDefaultModelName);
}

// Nothing is loaded here. The new generation makes the next loaded_model call choose again, and
// each thread replaces its session when it next asks for one. nullopt removes the override.
void set_model_override(std::optional<std::string> path) {
    std::lock_guard lock(settings().mutex);
    settings().model_override = std::move(path);
    ++settings().generation;
}

// Shares the generation with the model choice, so a new thread count also makes the model file be
// read again.
void set_intra_op_threads(std::optional<int> threads) {
    std::lock_guard lock(settings().mutex);
    settings().intra_op_threads = threads;
    ++settings().generation;
}

std::string current_model_path() {
    std::optional<std::string> override_path;
    {
        // Copied so that the file system is not touched under the settings lock.
        std::lock_guard lock(settings().mutex);
        override_path = settings().model_override;
    }
    if (override_path) {
        std::error_code ec;
        // The override may name a file, taken whatever its extension, or a directory to search. If
        // neither works out, the usual choice applies.
        if (std::filesystem::is_regular_file(*override_path, ec)) {
            return *override_path;
        }
        if (auto p = resolve_model_path(*override_path)) {
            return *p;
        }
    }
    return choose_model_path(layout_model_path_setting(), builtin_model_dir());
}

// Returns this thread's session, making it on first use. The pointer leads into the thread's slot:
// use it on this thread alone, and not past a later call, which may replace the session after a
// change of settings.
tl::expected<onnx::Session*, std::string> layout_session_slot() {
    SessionSlot& slot = t_slot;
    // This shared pointer keeps the bytes alive even if another thread puts a new model into the
    // cache meanwhile.
    const auto model = loaded_model();
    // Clears failed slots too, so a new setting gets a fresh try.
    if (slot.state != SessionSlot::State::empty && slot.generation != model->generation) {
        slot = SessionSlot{};
    }
    if (slot.state == SessionSlot::State::empty) {
        slot.generation = model->generation;
        std::optional<std::string> known_failure;
        {
            std::lock_guard lock(model_cache().mutex);
            known_failure = model->error;
        }
        if (known_failure) {
            slot.error = *known_failure;
            slot.state = SessionSlot::State::failed;
            return tl::unexpected(slot.error);
        }
        onnx::SessionOptions options;
        {
            std::lock_guard lock(settings().mutex);
            options.intra_op_threads = settings().intra_op_threads;
        }
        // The bytes never change once read, so sessions are made from them without the cache's lock.
        auto session = onnx::Session::create_from_bytes(model->bytes, options);
        ++g_sessions_created;
        std::lock_guard lock(model_cache().mutex);
        if (session) {
            slot.session.emplace(std::move(*session));
            slot.state = SessionSlot::State::ready;
            model->session_made = true;
        } else {
            // Several threads can fail at the same time. The first one records and logs its error
            // and the others take over that text, so the log has one entry per model.
            if (!model->error) {
                model->error =
                    "Failed to load the layout model " + model->path + ": " + session.error().message;
                common::log::error(kTarget, "{}", *model->error);
            }
            slot.error = *model->error;
            slot.state = SessionSlot::State::failed;
        }
    }
    if (slot.state == SessionSlot::State::failed) {
        return tl::unexpected(slot.error);
    }
    return &*slot.session;
}

namespace {

// The threads that run page jobs, a fixed set for the life of the process: each keeps its own session, so
// the sessions never outnumber them. Callers only hand jobs over and wait.
class PageThreads {
  public:
    // count must be at least 1, or submitted jobs would wait forever. The threads are detached and
    // use this object's members, so it must never be destroyed.
    explicit PageThreads(unsigned count) {
        for (unsigned k = 0; k < count; ++k) {
            std::thread([this] { serve(); }).detach();
        }
    }

    // The job must not throw: an exception leaving a detached thread ends the process. The queue
    // itself has no limit; run_page_jobs keeps it short with its permits.
    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The condition covers both spurious wake-ups and jobs queued before this thread
                // began to wait.
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                // Moved out so that the job runs without the lock; otherwise the threads would
                // work one at a time.
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

PageThreads& page_threads() {
    static auto* threads = new PageThreads(page_workers());  // never ended: its threads serve up to exit
    return *threads;
}

// Runs F, logging what it throws: a page whose step throws gets no result, and no caller is left waiting.
void guarded(const std::function<void(std::size_t)>& f, std::size_t i) {
    try {
        f(i);
    } catch (const std::exception& e) {
        common::log::error(kTarget, "Page job failed: {}", e.what());
    } catch (...) {
        common::log::error(kTarget, "Page job failed");
    }
}

}  // namespace

// Takes each page through three stages: prepare on the calling thread in page order, before on the
// preparing arena, job on a session thread. Returns once no page is outstanding. Do not call it
// from inside a job: with a single session thread, that thread would wait for itself.
void run_page_jobs(std::size_t count, const std::function<bool(std::size_t)>& prepare,
                   const std::function<void(std::size_t)>& before,
                   const std::function<void(std::size_t)>& job) {
    // Pages prepared and not yet done, across every caller: the session threads never wait for a page, and
    // the pages waiting for them (a rendered page is some 13 MB) do not grow with the documents run at once.
    static auto* permits = new std::counting_semaphore<>(static_cast<std::ptrdiff_t>(2 * page_workers()));
    // Enqueued work runs even where the pool has no worker of its own (one core).
    static auto* preparing = new tbb::task_arena();
    // Each page must be counted off exactly once: after its job, when prepare declines it, or in
    // bulk when prepare throws. A count of 0 makes the wait return at once.
    std::latch done(static_cast<std::ptrdiff_t>(count));
    std::size_t handed = 0;
    const auto hand_over = [&](std::size_t i) {
        // i is copied because the loop moves on. The rest is held by reference, which works
        // because this function does not return before the latch reaches zero.
        preparing->enqueue([&, i] {
            // If this throws, the error is logged and job still runs for the page, so job has to
            // cope with a page that before left unfinished.
            guarded(before, i);
            page_threads().submit([&, i] {
                guarded(job, i);
                permits->release();
                // Comes last: once the latch reaches zero the caller may return and its data may
                // go.
                done.count_down();
            });
        });
    };
    try {
        for (; handed < count; ++handed) {
            // Taken before prepare, so the calling thread stops here instead of making more pages.
            // With 8 cores there are 2 workers and thus 4 permits.
            permits->acquire();
            bool ready = false;
            try {
                ready = prepare(handed);
            } catch (...) {
                // No job will run for this page, so the permit is returned here; a lost one would
                // lower the limit for the rest of the process.
                permits->release();
                throw;
            }
            if (!ready) {
                permits->release();
                done.count_down();
                continue;
            }
            hand_over(handed);
        }
    } catch (...) {
        // The jobs handed over use the caller's data: they end before it goes.
        done.count_down(static_cast<std::ptrdiff_t>(count - handed));
        // The page that threw and those after it were counted off just above. With ten pages and a
        // throw from the fourth, handed is 3, so 7 are removed and this waits for the first three.
        done.wait();
        throw;
    }
    done.wait();
}

// For work with nothing to prepare; it still goes through the same permits and threads.
void run_page_jobs(std::size_t count, const std::function<void(std::size_t)>& job) {
    run_page_jobs(
        count, [](std::size_t) { return true; }, [](std::size_t) {}, job);
}

// Answers from the cached model when its outcome is known, and otherwise has one session made as a
// trial. The reference to made is sound because run_page_jobs waits for the job.
tl::expected<void, std::string> layout_model_ready() {
    auto model = loaded_model();
    {
        std::lock_guard lock(model_cache().mutex);
        if (model->error) {
            return tl::unexpected(*model->error);
        }
        if (model->session_made) {
            return {};
        }
    }
    // The first session is made where it will be used: on a worker of the pool.
    tl::expected<void, std::string> made;
    run_page_jobs(1, [&](std::size_t) {
        auto session = layout_session_slot();
        if (!session) {
            made = tl::unexpected(session.error());
        }
    });
    return made;
}

std::size_t layout_sessions_created() {
    return g_sessions_created.load();
}

// The smaller ratio makes the whole page fit. With an input side of 1600, a page of 1000 by 2000
// gets scale 0.8, size 800 by 1600 and pads 400 and 0. Smaller pages are enlarged. Both sides must
// be above zero.
LetterboxGeometry letterbox_geometry(std::uint32_t width, std::uint32_t height) {
    const float side = static_cast<float>(kInputSide);
    LetterboxGeometry g;
    g.scale = std::min(side / static_cast<float>(width), side / static_cast<float>(height));
    g.width = static_cast<std::uint32_t>(std::round(static_cast<float>(width) * g.scale));
    g.height = static_cast<std::uint32_t>(std::round(static_cast<float>(height) * g.scale));
    // min keeps the unsigned subtraction from wrapping should rounding exceed the side. Halving
    // rounds down, so a width of 801 leaves 399 on the left and 400 on the right.
    g.pad_x = (kInputSide - std::min(g.width, kInputSide)) / 2;
    g.pad_y = (kInputSide - std::min(g.height, kInputSide)) / 2;
    return g;
}

tl::expected<Letterbox, std::string> letterbox_image(const image::RgbImage& page) {
    if (page.empty()) {
        return tl::unexpected("the page image is empty (" + std::to_string(page.width) + "x" +
                              std::to_string(page.height) + ")");
    }
    const auto geo = letterbox_geometry(page.width, page.height);
    const auto new_w = geo.width;
    const auto new_h = geo.height;
    Stopwatch resize_timer;
    auto resized = image::resize_lanczos3(page, new_w, new_h);
    if (!resized) {
        return tl::unexpected(resized.error());
    }
    common::log::trace(kTarget, "Resize took {} ms", resize_timer.ms());

    Stopwatch fill_timer;
    Letterbox out;
    out.canvas.width = kInputSide;
    out.canvas.height = kInputSide;
    out.canvas.pixels.assign(static_cast<std::size_t>(kInputSide) * kInputSide * 3, kCanvasFill);
    common::log::trace(kTarget, "Gray background fill took {} ms", fill_timer.ms());

    Stopwatch overlay_timer;
    // Scale and pads travel with the canvas, because decode_detections needs the same numbers to
    // get back to page pixels.
    out.scale = geo.scale;
    out.pad_x = geo.pad_x;
    out.pad_y = geo.pad_y;
    if (auto ok = image::overlay(out.canvas, *resized, out.pad_x, out.pad_y); !ok) {
        return tl::unexpected(ok.error());
    }
    common::log::trace(kTarget, "Overlay took {} ms", overlay_timer.ms());
    return out;
}

// Picks one channel out of interleaved RGB: pixel j comes from rgb[3 * j + channel], and 0 to 255
// becomes 0 to 1, so 51 gives 0.2. rgb must hold 3 * pixels bytes and plane must have room for
// pixels floats.
void fill_channel_plane(const std::uint8_t* rgb, std::size_t pixels, int channel, float* plane) {
    const std::uint8_t* src = rgb + channel;
    for (std::size_t j = 0; j < pixels; ++j) {
        plane[j] = static_cast<float>(src[3 * j]) / 255.0f;
    }
}

tl::expected<InputTensor, std::string> preprocess_image(const image::RgbImage& page) {
    auto box = letterbox_image(page);
    if (!box) {
        return tl::unexpected(box.error());
    }
    Stopwatch timer;
    constexpr std::size_t plane = static_cast<std::size_t>(kInputSide) * kInputSide;
    InputTensor t;
    t.data.assign(3 * plane, 0.0f);
    const std::uint8_t* rgb = box->canvas.pixels.data();
    float* out = t.data.data();
    // Each task writes its own third of the buffer, so no lock is needed. With a side of 1600,
    // channel 1 starts at float 2,560,000.
    tbb::parallel_for(0, 3, [&](int c) { fill_channel_plane(rgb, plane, c, out + c * plane); });
    common::log::trace(kTarget, "CHW conversion took {} ms", timer.ms());
    t.scale = box->scale;
    t.pad_x = box->pad_x;
    t.pad_y = box->pad_y;
    return t;
}

// Each row starts with two box corners and ends with score and class, so extra columns in between
// are tolerated. A shape that does not fit gives an empty result, not an error.
Detections decode_detections(const onnx::Tensor& output, std::uint32_t width, std::uint32_t height,
                             float scale, std::uint32_t pad_x, std::uint32_t pad_y) {
    std::vector<std::int64_t> shape = output.shape;
    if (shape.size() == 1) {
        shape.insert(shape.begin(), 1);
    }
    // Leading dimensions of 1 go until two are left: {1, 300, 6} becomes {300, 6}, and {1, 1, 6}
    // keeps one row as {1, 6}.
    while (shape.size() > 2 && shape.front() == 1) {
        shape.erase(shape.begin());
    }
    if (shape.size() != 2 || shape[1] < 6 || shape[0] < 0) {
        return {};
    }
    const auto rows = static_cast<std::size_t>(shape[0]);
    const auto cols = static_cast<std::size_t>(shape[1]);
    // Guards the row pointers below against a tensor holding fewer values than its shape claims.
    if (output.data.size() < rows * cols) {
        return {};
    }
    Detections kept;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = output.data.data() + r * cols;
        const float score = row[cols - 2];
        // Written as a negation so that a NaN score is skipped too.
        if (!(score > kScoreThreshold)) {
            continue;
        }
        kept.boxes.push_back({map_back(row[0], pad_x, scale, width), map_back(row[1], pad_y, scale, height),
                              map_back(row[2], pad_x, scale, width), map_back(row[3], pad_y, scale, height)});
        kept.scores.push_back(score);
        kept.classes.push_back(class_number(row[cols - 1]));
    }
    return non_max_suppression(kept);
}

// Greedy suppression within each class: the best remaining box is kept, and boxes of its class
// that overlap it by more than kIouThreshold are dropped. The result is ordered by falling score.
Detections non_max_suppression(const Detections& in) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // NaN scores fail this test, which the sort relies on: its comparison gives no consistent
        // order with NaN.
        if (in.scores[i] > kCandidateThreshold) {
            order.push_back(i);
        }
    }
    // Indexed by the position in the input, as order and remaining hold such positions.
    std::vector<float> area(in.size(), 0.0f);
    for (std::size_t i : order) {
        const auto& b = in.boxes[i];
        area[i] = non_negative(b[2] - b[0]) * non_negative(b[3] - b[1]);
    }
    // Stable, so boxes with equal scores keep their input order and the result is repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return in.scores[a] > in.scores[b]; });
    Detections out;
    std::vector<std::size_t> remaining = std::move(order);
    while (!remaining.empty()) {
        const std::size_t k = remaining.front();
        out.boxes.push_back(in.boxes[k]);
        out.scores.push_back(in.scores[k]);
        out.classes.push_back(in.classes[k]);
        if (out.size() == kMaxBoxes) {
            break;
        }
        std::vector<std::size_t> next;
        const auto& kb = in.boxes[k];
        // Starts at 1 because the first entry has just been kept; the list thus shrinks on each
        // turn and the loop ends.
        for (std::size_t idx = 1; idx < remaining.size(); ++idx) {
            const std::size_t c = remaining[idx];
            if (in.classes[c] != in.classes[k]) {
                next.push_back(c);
                continue;
            }
            const auto& cb = in.boxes[c];
            const float iw = non_negative(std::fmin(kb[2], cb[2]) - std::fmax(kb[0], cb[0]));
            const float ih = non_negative(std::fmin(kb[3], cb[3]) - std::fmax(kb[1], cb[1]));
            const float inter = iw * ih;
            // Boxes 0 0 10 10 and 5 0 15 10 share 50 of a union of 150, about 0.33. The small
            // addend avoids 0 / 0 when both boxes have no area.
            const float iou = inter / (area[k] + area[c] - inter + 1e-8f);
            if (iou <= kIouThreshold) {
                next.push_back(c);
            }
        }
        remaining = std::move(next);
    }
    return out;
}

// Makes a session on the calling thread if it has none, and that session then stays with the
// thread. The image size is the original page's, not the canvas's, since boxes are clamped to it.
tl::expected<Detections, std::string> run_layout_model(InputTensor& tensor, std::uint32_t image_width,
                                                       std::uint32_t image_height) {
    auto session = layout_session_slot();
    if (!session) {
        return tl::unexpected(session.error());
    }
    SessionBorrow borrow(t_slot);
    const auto& outputs = (*session)->output_names();
    // Checked before the run so that a model of another kind gets a clear message without the cost
    // of running it.
    if (std::find(outputs.begin(), outputs.end(), kOutputName) == outputs.end()) {
        return tl::unexpected(
            std::string("Failed to process output: the model has no output named \"output0\""));
    }
    auto result = (*session)->run(kInputName, tensor.data, tensor.shape, {kOutputName});
    if (!result) {
        return tl::unexpected(result.error().message);
    }
    // The run can succeed while its one requested output cannot be used, hence a second check.
    auto& output = result->front();
    if (!output) {
        return tl::unexpected("Failed to process output: " + output.error().message);
    }
    return decode_detections(*output, image_width, image_height, tensor.scale, tensor.pad_x, tensor.pad_y);
}

// Does both halves on the calling thread. To split them, call preprocess_image first and hand its
// tensor to yolo_predict_prepared.
tl::expected<std::vector<Detection>, std::string> yolo_predict(const image::RgbImage& page) {
    auto tensor = preprocess_image(page);
    if (!tensor) {
        return tl::unexpected(tensor.error());
    }
    return yolo_predict_prepared(*tensor, page.width, page.height);
}

tl::expected<std::vector<Detection>, std::string> yolo_predict_prepared(InputTensor& tensor,
                                                                        std::uint32_t image_width,
                                                                        std::uint32_t image_height) {
    Stopwatch timer;
    auto found = run_layout_model(tensor, image_width, image_height);
    if (!found) {
        return tl::unexpected(found.error());
    }
    common::log::trace(kTarget, "Model inference took {} ms", timer.ms());
    std::vector<Detection> out;
    for (std::size_t i = 0; i < found->size(); ++i) {
        // Tested on the wide number before it is narrowed: 300 cast to 8 bits would pass as class
        // 44. As this follows suppression, dropped boxes have already counted towards kMaxBoxes.
        if (found->classes[i] > kMaxClass) {
            continue;
        }
        const auto& b = found->boxes[i];
        out.push_back(
            {b[0], b[1], b[2], b[3], found->scores[i], static_cast<std::uint8_t>(found->classes[i])});
    }
    return out;
}

}  // namespace quenda::yolo
