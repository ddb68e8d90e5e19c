// The byte layout of the three state files: variable-length little-endian integers, length-prefixed UTF-8
// texts, 0/1 option tags, floats bit for bit, times as seconds and nanoseconds since 1970. A file is one
// value, with nothing before it; bytes after it are not read. Reader and writer share one size rule per
// file: the writer refuses to write what the reader would refuse to read.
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

#include "common/fs.hpp"
#include "profile_sync/records.hpp"

namespace profile_sync {

using EntryMap = std::map<std::string, DirEntry>;
using ProfileMap = std::map<std::string, DirProfile>;

// The largest file of each kind. embedding.bin takes some 4 KiB per document of 1,024 values (12 KiB for
// 3,072), so 64 GiB is about 16 million documents, more than a desktop's memory holds decoded; the queue
// and the folder list hold paths without vectors.
inline constexpr std::uint64_t kEmbeddingLimit = std::uint64_t{64} << 30;
inline constexpr std::uint64_t kQueueLimit = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kFoldersLimit = std::uint64_t{16} << 20;

struct EncodeError {
    enum class Kind { InvalidPathCharacters, InvalidSystemTime, TooLarge };
    Kind kind = Kind::InvalidPathCharacters;
    std::string detail;

    // "InvalidPathCharacters", "InvalidSystemTime: ..." with the offending time, or "TooLarge: ..." with
    // the size and the limit.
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
        InvalidSystemTime,
        Io  // the file could not be read to its end: not the content's fault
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

// embedding.bin: the entry map, then the profile map. Each encoder fails with TooLarge above `limit`.
[[nodiscard]] tl::expected<std::string, EncodeError> encode_cache(const EntryMap& entries,
                                                                  const ProfileMap& profiles,
                                                                  std::uint64_t limit = kEmbeddingLimit);
// queue.bin: the queue's entries, front first.
[[nodiscard]] tl::expected<std::string, EncodeError> encode_queue(const std::deque<DirEntry>& queue,
                                                                  std::uint64_t limit = kQueueLimit);
// sync_folders.bin: the watched folders in list order.
[[nodiscard]] tl::expected<std::string, EncodeError> encode_folders(
    const std::vector<std::filesystem::path>& folders, std::uint64_t limit = kFoldersLimit);

// embedding.bin in parts, for a store too large to encode in memory first: the size of the encoding
// (checked as encode_cache checks it), then the bytes, handed to `append` a block at a time. Returns
// false when `append` did.
[[nodiscard]] tl::expected<std::uint64_t, EncodeError> measure_cache(const EntryMap& entries,
                                                                     const ProfileMap& profiles,
                                                                     std::uint64_t limit = kEmbeddingLimit);
[[nodiscard]] bool write_cache(const EntryMap& entries, const ProfileMap& profiles,
                               const common::fs::AppendBytes& append);

[[nodiscard]] tl::expected<Decoded<std::pair<EntryMap, ProfileMap>>, DecodeError> decode_cache(Bytes bytes);
[[nodiscard]] tl::expected<Decoded<std::deque<DirEntry>>, DecodeError> decode_queue(Bytes bytes);
[[nodiscard]] tl::expected<Decoded<std::vector<std::filesystem::path>>, DecodeError> decode_folders(
    Bytes bytes);

// The same read from an open file a block at a time, so that only the decoded value is held, never the
// file's bytes whole. A read that fails is the kind Io.
[[nodiscard]] tl::expected<Decoded<std::pair<EntryMap, ProfileMap>>, DecodeError> decode_cache(
    common::fs::ReadableFile& file);
[[nodiscard]] tl::expected<Decoded<std::deque<DirEntry>>, DecodeError> decode_queue(
    common::fs::ReadableFile& file);
[[nodiscard]] tl::expected<Decoded<std::vector<std::filesystem::path>>, DecodeError> decode_folders(
    common::fs::ReadableFile& file);

inline Bytes as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace profile_sync
