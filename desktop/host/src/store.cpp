/*
 * Keeps JSON objects in memory and writes each to its own file some time after a change. A Store
 * loads its file when constructed; `set` and `remove` change the values under a mutex, bump a
 * version and schedule a delayed write, while the flush methods write at once. All of these writes
 * end in `State::write`, which skips the disk when the current version is already there. The state
 * is held by shared pointer, so a scheduled write can outlast its Store. StoreCollection hands out
 * one Store per name and flushes them together.
 */
#include "host/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "common/async/clock.hpp"
#include "common/async/runtime.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace host {

namespace {
constexpr std::string_view kTarget = "host::store";
// Store files are small; a larger one is treated as broken rather than read into memory.
constexpr std::uint64_t kMaxStoreBytes = 256ull * 1024 * 1024;
// Indentation may at most double the text, or add this much to a small one; beyond that the store is written
// compact.
constexpr std::uint64_t kIndentedFactor = 2;
constexpr std::uint64_t kIndentedSlack = 4096;

// Walks the value without recursion, so that any depth can be judged: the nesting limit first, then
// the strings, keys included.
std::optional<std::string> unstorable(const std::string& key, const nlohmann::json& value) {
    // The value sits one level down, inside the store's object.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 2}};
    // Bad UTF-8 is only noted here and reported after the walk, so excessive depth wins when a
    // value has both problems.
    bool utf8 = common::text::is_valid_utf8(key);
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            utf8 = utf8 && common::text::is_valid_utf8(node->get_ref<const std::string&>());
            continue;
        }
        if (!node->is_structured()) {
            continue;
        }
        // Only arrays and objects count as levels. With a limit of 256, a value of 255 nested
        // arrays sits at depths 2 to 256 and passes; one more array reaches 257 and is refused.
        if (depth > kMaxStoreDepth) {
            return "the value of " + common::text::decode_lossy(key) + " is nested deeper than " +
                   std::to_string(kMaxStoreDepth) + " levels";
        }
        for (auto it = node->begin(); it != node->end(); ++it) {
            if (node->is_object()) {
                utf8 = utf8 && common::text::is_valid_utf8(it.key());
            }
            pending.emplace_back(&*it, depth + 1);
        }
    }
    if (!utf8) {
        return "the value of " + common::text::decode_lossy(key) + " is not valid UTF-8";
    }
    return std::nullopt;
}

// The bytes indentation adds to the compact text (a line break and two spaces a level before each
// member and each closing bracket, a space after each colon), counted up to `budget`.
std::uint64_t indentation_bytes(const nlohmann::json& value, std::uint64_t budget) {
    std::uint64_t extra = 0;
    std::vector<std::pair<const nlohmann::json*, std::uint64_t>> pending{{&value, 0}};
    // Once over the budget the walk stops, so the result is then a partial count that is good only
    // for the comparison with the budget.
    while (!pending.empty() && extra <= budget) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        // An empty array or object is printed as `[]` or `{}` in both forms and adds nothing.
        if (!node->is_structured() || node->empty()) {
            continue;
        }
        const std::uint64_t members = node->size();
        // For `{"a":1}` at depth 0 this is 1 * 3 for the member's line, 1 for the closing brace's
        // line and 1 for the space after the colon: 5 bytes, from 7 compact to 12 indented.
        extra += members * (1 + 2 * (depth + 1)) + (1 + 2 * depth) + (node->is_object() ? members : 0);
        for (const auto& member : *node) {
            pending.emplace_back(&member, depth + 1);
        }
    }
    return extra;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const StoreError& error) {
    return os << error.message;
}

// Parses with a callback that tracks the open brackets and leaves the parser by exception at the
// first breach. The library alone would accept a repeated key and keep one of its values without a
// word.
tl::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    struct TooDeep {};
    // One key set per open object; a repeated key fails the parse. Arrays count towards the depth too.
    std::vector<std::vector<std::string>> open_objects;
    std::size_t depth = 0;
    std::string duplicate;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start || event == Event::array_start) {
            // Checked on the opening bracket, so parsing stops at the first level too many however
            // much text follows.
            if (++depth > kMaxStoreDepth) {
                throw TooDeep{};
            }
            if (event == Event::object_start) {
                open_objects.emplace_back();
            }
        } else if (event == Event::object_end || event == Event::array_end) {
            --depth;
            if (event == Event::object_end) {
                open_objects.pop_back();
            }
        } else if (event == Event::key && !open_objects.empty()) {
            // Arrays push no key set, so the last one belongs to the innermost open object. The
            // same key in an outer or sibling object is therefore no repetition: `{"a": {"a": 1}}`
            // passes.
            auto& keys = open_objects.back();
            const auto& key = parsed.get_ref<const std::string&>();
            for (const auto& seen : keys) {
                if (seen == key) {
                    duplicate = key;
                    throw std::invalid_argument("duplicate");
                }
            }
            keys.push_back(key);
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const std::invalid_argument&) {
        return tl::unexpected("duplicate field `" + duplicate + "`");
    } catch (const TooDeep&) {
        return tl::unexpected("nested deeper than " + std::to_string(kMaxStoreDepth) + " levels");
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

std::string store_text(const nlohmann::json& values) {
    // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    std::string compact = values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A compact text of 1,000 bytes may grow by 4096, one of 10,000 bytes by 10,000.
    const std::uint64_t budget = std::max((kIndentedFactor - 1) * compact.size(), kIndentedSlack);
    if (indentation_bytes(values, budget) > budget) {
        return compact;
    }
    return values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a Store shares with its scheduled writes. When both locks are needed, `write_mutex` is
// taken before `mutex`; the opposite order could deadlock.
struct Store::State {
    std::filesystem::path path;
    std::chrono::milliseconds delay;
    // Guards the values, both version counters and `write_pending`. It is not held during file
    // access, so readers and writers of values never wait for the disk.
    mutable std::mutex mutex;
    nlohmann::json values = nlohmann::json::object();
    std::uint64_t version = 0;  // bumped by every change
    std::uint64_t written = 0;  // the version last on disk
    // True from the moment a write is scheduled until its delay has passed.
    bool write_pending = false;
    std::mutex write_mutex;  // one write of the file at a time
    // Why the file must not be replaced: it was broken and could not be moved aside.
    std::optional<std::string> keep_file;

    // Writes the current content unless it is already on disk.
    tl::expected<void, StoreError> write() {
        std::lock_guard write_lock(write_mutex);
        std::string text;
        std::uint64_t at = 0;
        {
            std::lock_guard lock(mutex);
            // Comes before the check of `keep_file`, so flushing an unchanged store succeeds even
            // when its file must not be replaced.
            if (written == version) {
                return {};
            }
            if (keep_file) {
                return tl::unexpected(StoreError{*keep_file});
            }
            // Text and version are taken under one lock and so belong together. A change made
            // during the file write leaves `version` ahead of `at`, and the next write picks it
            // up.
            text = store_text(values);
            at = version;
        }
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
        // On failure `written` stays as it was, so the next scheduled write or flush tries again.
        if (auto ok = common::fs::replace_state_file(
                path, [&](const common::fs::AppendBytes& append) { return append(bytes); });
            !ok) {
            return tl::unexpected(StoreError{common::fs::to_string(ok.error())});
        }
        std::lock_guard lock(mutex);
        written = std::max(written, at);
        return {};
    }
};

Store::Store(std::filesystem::path path, std::chrono::milliseconds write_delay)
    : state_(std::make_shared<State>()), path_(std::move(path)) {
    state_->path = path_;
    state_->delay = write_delay;
    const std::string shown = common::fs::path_text(path_);
    const common::fs::StateRules rules{kMaxStoreBytes, 0, {}, kTarget};
    std::optional<nlohmann::json> read;
    auto load = common::fs::load_state_file(
        path_, rules,
        [&](common::fs::ReadableFile& file, bool& io_failed) -> tl::expected<void, std::string> {
            std::string text(file.size(), '\0');
            std::size_t done = 0;
            // A read may return less than was asked for. Zero bytes before the expected size means
            // the file shrank meanwhile, which counts as a read failure and not as bad content.
            while (done < text.size()) {
                auto n = file.read(std::as_writable_bytes(std::span(text.data() + done, text.size() - done)));
                if (!n || *n == 0) {
                    io_failed = true;
                    return tl::unexpected(n ? std::string("the file ended early")
                                            : common::fs::to_string(n.error()));
                }
                done += *n;
            }
            auto parsed = parse_json_strict(text);
            if (!parsed) {
                return tl::unexpected(parsed.error());
            }
            if (!parsed->is_object()) {
                return tl::unexpected(std::string("the top level is not an object"));
            }
            read = std::move(*parsed);
            return {};
        });
    // Otherwise the values stay the empty object they start as.
    if (load.from != common::fs::StateLoad::From::nothing && read) {
        state_->values = std::move(*read);
    }
    // Set only when there was something to lose: a bad file from which no content could be
    // recovered. A store loaded in spite of the damage is not lost.
    lost_ = (load.damaged || load.unreadable) && load.from == common::fs::StateLoad::From::nothing;
    if (load.unreadable) {
        // The store's own rule: what cannot be read is moved aside too, so that the store can be written.
        if (auto aside = common::fs::set_aside(path_)) {
            common::log::error(kTarget, "store {} cannot be used ({}); moved aside to {}", shown,
                               load.problem, common::fs::path_text(*aside));
        } else {
            common::log::error(kTarget, "store {} cannot be used ({}) nor moved aside; kept", shown,
                               load.problem);
            // From here on, changes still work in memory, but writing them fails with this
            // message.
            state_->keep_file = "store " + shown + " is kept as it was: it could not be read and moved aside";
        }
    } else if (load.damaged && ::access(path_.c_str(), F_OK) == 0) {
        state_->keep_file =
            "store " + shown + " is kept as it was: it is damaged and could not be moved aside";
    }
}

// Does not flush. A change not yet written depends on its scheduled write or on an earlier flush.
Store::~Store() = default;

// Returns a copy made under the lock, so the caller's value is unaffected by later changes.
std::optional<nlohmann::json> Store::get(const std::string& key) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->values.find(key);
    if (it == state_->values.end()) {
        return std::nullopt;
    }
    return *it;
}

namespace {
// Writes the store once its delay has passed after the first change that found no write pending.
void schedule_write(const std::shared_ptr<Store::State>& state);
}  // namespace

// Checks the value before touching the state, so a refused one leaves the old value, the version
// and the file alone. An accepted one counts as a change even if it equals the old value.
tl::expected<void, StoreError> Store::set(const std::string& key, nlohmann::json value) {
    if (auto problem = unstorable(key, value)) {
        return tl::unexpected(StoreError{std::move(*problem)});
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->values[key] = std::move(value);
        ++state_->version;
    }
    schedule_write(state_);
    return {};
}

bool Store::remove(const std::string& key) {
    {
        std::lock_guard lock(state_->mutex);
        // Removing an unknown key is no change and schedules no write.
        if (state_->values.erase(key) == 0) {
            return false;
        }
        ++state_->version;
    }
    schedule_write(state_);
    return true;
}

namespace {
void schedule_write(const std::shared_ptr<Store::State>& state) {
    {
        std::lock_guard lock(state->mutex);
        // Changes made while a write is pending join it. They do not restart the delay, so a
        // steady run of changes cannot put the write off forever.
        if (std::exchange(state->write_pending, true)) {
            return;
        }
    }
    common::spawn([state]() -> boost::asio::awaitable<void> {
        co_await common::sleep(state->delay);
        {
            std::lock_guard lock(state->mutex);
            // Cleared before the write, so a change made during it schedules another. If the write
            // already caught that change, the extra one finds the versions equal and leaves the
            // disk alone.
            state->write_pending = false;
        }
        // Named, not a temporary of the await: GCC 12 destroys a capturing temporary there twice.
        auto write = [state] { return state->write(); };
        auto written = co_await common::blocking(std::move(write));
        if (!written) {
            common::log::error(kTarget, "write store {} failed: {}", common::fs::path_text(state->path),
                               written.error().message);
        }
    });
}
}  // namespace

nlohmann::json Store::snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->values;
}

// Writes on a blocking thread while the caller awaits. The closure holds the state and not the
// Store, and a scheduled write left over from before finds nothing new to do.
boost::asio::awaitable<tl::expected<void, StoreError>> Store::flush() {
    auto write = [state = state_] { return state->write(); };
    auto written = co_await common::blocking(std::move(write));
    co_return written;
}

// The same write on the calling thread, which it blocks.
tl::expected<void, StoreError> Store::flush_now() {
    return state_->write();
}

StoreCollection::StoreCollection(std::optional<std::filesystem::path> dir,
                                 std::chrono::milliseconds write_delay)
    : dir_(std::move(dir)), write_delay_(write_delay) {}

tl::expected<std::shared_ptr<Store>, StoreError> StoreCollection::open(const std::string& name) {
    if (!dir_) {
        return tl::unexpected(StoreError{"unknown path: no data directory for the store " + name});
    }
    // Held while the file is loaded too, so two callers asking for the same name cannot end up
    // with two stores writing one file.
    std::lock_guard lock(mutex_);
    auto& store = stores_[name];
    if (!store) {
        store = std::make_shared<Store>(*dir_ / name, write_delay_);
    }
    return store;
}

// Copies the pointers first, so the files are written without blocking `open`. A failure does not
// stop the remaining stores; the first error is the one returned.
tl::expected<void, StoreError> StoreCollection::flush_all() {
    std::vector<std::shared_ptr<Store>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, store] : stores_) {
            all.push_back(store);
        }
    }
    tl::expected<void, StoreError> first;
    for (auto& store : all) {
        auto written = store->flush_now();
        if (!written && first) {
            first = tl::unexpected(written.error());
        }
    }
    return first;
}

}  // namespace host
