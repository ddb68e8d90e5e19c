// The byte layout of the three state files: variable-length little-endian integers, length-prefixed UTF-8
// texts, 0/1 option tags, floats bit for bit, times as seconds and nanoseconds since 1970. A file is one
// value, with nothing before it; bytes after it are not read.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "profile_sync/records.hpp"

namespace profile_sync {

using EntryMap = std::map<std::string, DirEntry>;
using ProfileMap = std::map<std::string, DirProfile>;

struct EncodeError {
    enum class Kind { InvalidPathCharacters, InvalidSystemTime };
    Kind kind = Kind::InvalidPathCharacters;
    std::string detail;

    // "InvalidPathCharacters", or "InvalidSystemTime: ..." with the offending time.
    std::string to_string() const;
};
std::ostream& operator<<(std::ostream& out, const EncodeError& error);

struct DecodeError {
    enum class Kind {
        UnexpectedEnd,
        InvalidIntegerType,
        UnexpectedVariant,
        Utf8,
        InvalidDuration,
        InvalidSystemTime
    };
    Kind kind = Kind::UnexpectedEnd;
    std::string detail;

    // The kind's name first, then what was found where: "UnexpectedEnd: 4 more bytes needed at byte 12".
    std::string to_string() const;
};
std::ostream& operator<<(std::ostream& out, const DecodeError& error);

template <class T>
struct Decoded {
    T value;
    std::size_t consumed = 0;
};

using Bytes = std::span<const std::byte>;

// embedding.bin: the entry map, then the profile map.
[[nodiscard]] tl::expected<std::string, EncodeError> encode_cache(const EntryMap& entries,
                                                                  const ProfileMap& profiles);
// queue.bin: the queue's entries, front first.
[[nodiscard]] tl::expected<std::string, EncodeError> encode_queue(const std::deque<DirEntry>& queue);
// sync_folders.bin: the watched folders in list order.
[[nodiscard]] tl::expected<std::string, EncodeError> encode_folders(
    const std::vector<std::filesystem::path>& folders);

[[nodiscard]] tl::expected<Decoded<std::pair<EntryMap, ProfileMap>>, DecodeError> decode_cache(Bytes bytes);
[[nodiscard]] tl::expected<Decoded<std::deque<DirEntry>>, DecodeError> decode_queue(Bytes bytes);
[[nodiscard]] tl::expected<Decoded<std::vector<std::filesystem::path>>, DecodeError> decode_folders(
    Bytes bytes);

inline Bytes as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace profile_sync
