// The JSON store: one JSON object per file name in the application data directory, kept in memory and
// written back by itself about 100 ms after a change, or at once by flush().
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace host {

struct StoreError {
    std::string message;
    std::string to_string() const { return message; }
};
std::ostream& operator<<(std::ostream& os, const StoreError& error);

// Deepest nesting of arrays and objects a store reads or keeps. The JSON writer recurses once per level,
// so a deeper value would risk the stack, and indentation would grow its text with the square of the depth.
inline constexpr std::size_t kMaxStoreDepth = 256;

// Parses a JSON text, refusing an object that names one member twice anywhere in it and a text nested
// deeper than kMaxStoreDepth.
[[nodiscard]] tl::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

// The text a store writes: indented with two spaces, or compact when indenting would more than double it
// (and add more than a few KiB).
std::string store_text(const nlohmann::json& values);

class Store {
  public:
    // Reads `path` as a state file: a missing file gives an empty store. A file that is empty or all
    // zeros, cannot be read or parsed, or whose top level is not an object, is logged at ERROR and moved
    // aside to `<name>.broken-<UTC time>` first, so that the next write cannot replace what it held, and
    // the store opens with the content of its last good copy (`<name>.last-good`, kept by each write), or
    // empty without one; when it cannot be moved, the store refuses to write over it.
    Store(std::filesystem::path path, std::chrono::milliseconds write_delay);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Whether the file was there but nothing of it could be used, nor of its last good copy: what it held
    // is unknown, so that its defaults must not be taken for the user's choices.
    bool lost() const { return lost_; }

    std::optional<nlohmann::json> get(const std::string& key) const;
    // Replaces the value and schedules the write of the whole store. A key or value holding a string
    // that is not valid UTF-8 is refused (JSON cannot carry it unchanged), and so is a value nested
    // deeper than kMaxStoreDepth.
    [[nodiscard]] tl::expected<void, StoreError> set(const std::string& key, nlohmann::json value);
    bool remove(const std::string& key);
    nlohmann::json snapshot() const;

    // Writes the whole store now, through a temporary file and a rename, and waits for it.
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, StoreError>> flush();
    // The same from a thread outside the async runtime.
    [[nodiscard]] tl::expected<void, StoreError> flush_now();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::filesystem::path path_;
    bool lost_ = false;
};

// The stores of one application, opened by file name.
class StoreCollection {
  public:
    // `dir` is where names are resolved; absent when the data directory cannot be told.
    explicit StoreCollection(std::optional<std::filesystem::path> dir,
                             std::chrono::milliseconds write_delay = std::chrono::milliseconds(100));

    // The same store for the same name for the whole run.
    [[nodiscard]] tl::expected<std::shared_ptr<Store>, StoreError> open(const std::string& name);
    // Writes every opened store; the first error is returned, the others are still tried.
    [[nodiscard]] tl::expected<void, StoreError> flush_all();

  private:
    std::optional<std::filesystem::path> dir_;
    std::chrono::milliseconds write_delay_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace host
