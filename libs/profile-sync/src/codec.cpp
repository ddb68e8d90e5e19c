#include "profile_sync/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace profile_sync {

static_assert(std::endian::native == std::endian::little, "floats are copied as they lie in memory");

std::string EncodeError::to_string() const {
    std::string name = kind == Kind::InvalidPathCharacters ? "InvalidPathCharacters" : "InvalidSystemTime";
    return detail.empty() ? name : name + ": " + detail;
}
std::ostream& operator<<(std::ostream& out, const EncodeError& error) {
    return out << error.to_string();
}

std::string DecodeError::to_string() const {
    std::string_view name;
    switch (kind) {
        case Kind::UnexpectedEnd:
            name = "UnexpectedEnd";
            break;
        case Kind::InvalidIntegerType:
            name = "InvalidIntegerType";
            break;
        case Kind::UnexpectedVariant:
            name = "UnexpectedVariant";
            break;
        case Kind::Utf8:
            name = "Utf8";
            break;
        case Kind::InvalidDuration:
            name = "InvalidDuration";
            break;
        case Kind::InvalidSystemTime:
            name = "InvalidSystemTime";
            break;
    }
    return fmt::format("{}: {}", name, detail);
}
std::ostream& operator<<(std::ostream& out, const DecodeError& error) {
    return out << error.to_string();
}

namespace {

// ---- encoding: one walk that measures and checks, one that writes into a buffer of that exact size ----

std::size_t varint_size(std::uint64_t v) {
    if (v <= 250) {
        return 1;
    }
    if (v <= 0xFFFF) {
        return 3;
    }
    if (v <= 0xFFFFFFFFULL) {
        return 5;
    }
    return 9;
}

class Measure {
  public:
    void varint(std::uint64_t v) { size_ += varint_size(v); }
    void text(std::string_view t) { size_ += varint_size(t.size()) + t.size(); }
    void tag(bool) { size_ += 1; }
    void floats(const Vector& v) { size_ += varint_size(v.size()) + 4 * v.size(); }
    std::size_t size() const { return size_; }

  private:
    std::size_t size_ = 0;
};

class Write {
  public:
    explicit Write(std::string& out) : out_(out) {}
    void varint(std::uint64_t v) {
        if (v <= 250) {
            byte(static_cast<std::uint8_t>(v));
        } else if (v <= 0xFFFF) {
            byte(251);
            little(v, 2);
        } else if (v <= 0xFFFFFFFFULL) {
            byte(252);
            little(v, 4);
        } else {
            byte(253);
            little(v, 8);
        }
    }
    void text(std::string_view t) {
        varint(t.size());
        out_.append(t);
    }
    void tag(bool present) { byte(present ? 1 : 0); }
    void floats(const Vector& v) {
        varint(v.size());
        out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    }

  private:
    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void little(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    std::string& out_;
};

// Fails only in the measuring walk; the writing walk sees values that passed it.
template <class Sink>
tl::expected<void, EncodeError> put_path(Sink& sink, const std::filesystem::path& path) {
    if (!has_utf8_form(path)) {
        return tl::unexpected(EncodeError{EncodeError::Kind::InvalidPathCharacters, {}});
    }
    sink.text(path.native());
    return {};
}

template <class Sink>
tl::expected<void, EncodeError> put_entry(Sink& sink, const DirEntry& e) {
    sink.text(e.name);
    if (auto ok = put_path(sink, e.path); !ok) {
        return ok;
    }
    sink.tag(e.embedding.has_value());
    if (e.embedding) {
        sink.floats(*e.embedding);
    }
    sink.tag(e.modified.has_value());
    if (e.modified) {
        const auto since = e.modified->time_since_epoch();
        if (since.count() < 0) {
            return tl::unexpected(EncodeError{EncodeError::Kind::InvalidSystemTime,
                                              fmt::format("{} ns before 1970-01-01", -since.count())});
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        sink.varint(static_cast<std::uint64_t>(ns / 1'000'000'000));
        sink.varint(static_cast<std::uint64_t>(ns % 1'000'000'000));
    }
    sink.tag(e.children.has_value());
    if (e.children) {
        sink.varint(e.children->size());
        for (const auto& [path, type] : *e.children) {
            if (auto ok = put_path(sink, path); !ok) {
                return ok;
            }
            sink.varint(static_cast<std::uint64_t>(type));
        }
    }
    sink.varint(static_cast<std::uint64_t>(e.type));
    sink.varint(static_cast<std::uint64_t>(e.event_kind.kind));
    if (e.event_kind.kind == SyncEventKind::ModifyDirName) {
        return put_path(sink, e.event_kind.previous);
    }
    return {};
}

template <class Sink>
tl::expected<void, EncodeError> put_cache(Sink& sink, const EntryMap& entries, const ProfileMap& profiles) {
    sink.varint(entries.size());
    for (const auto& [key, entry] : entries) {
        sink.text(key);
        if (auto ok = put_entry(sink, entry); !ok) {
            return ok;
        }
    }
    sink.varint(profiles.size());
    for (const auto& [key, profile] : profiles) {
        sink.text(key);
        sink.text(profile.dir);
        sink.varint(profile.vectors.size());
        for (const auto& v : profile.vectors) {
            sink.floats(v);
        }
    }
    return {};
}

template <class Sink>
tl::expected<void, EncodeError> put_queue(Sink& sink, const std::deque<DirEntry>& queue) {
    sink.varint(queue.size());
    for (const auto& entry : queue) {
        if (auto ok = put_entry(sink, entry); !ok) {
            return ok;
        }
    }
    return {};
}

template <class Sink>
tl::expected<void, EncodeError> put_folders(Sink& sink, const std::vector<std::filesystem::path>& folders) {
    sink.varint(folders.size());
    for (const auto& folder : folders) {
        if (auto ok = put_path(sink, folder); !ok) {
            return ok;
        }
    }
    return {};
}

template <class Walk>
tl::expected<std::string, EncodeError> encode_with(Walk walk) {
    Measure measure;
    if (auto ok = walk(measure); !ok) {
        return tl::unexpected(ok.error());
    }
    std::string out;
    out.reserve(measure.size());
    Write write(out);
    (void)walk(write);  // the measuring walk checked every value already
    return out;
}

// ---- decoding ----

class Reader {
  public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

    tl::expected<std::uint8_t, DecodeError> byte() {
        if (pos_ >= bytes_.size()) {
            return tl::unexpected(end(1));
        }
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }
    tl::expected<std::uint64_t, DecodeError> little(int n) {
        if (remaining() < static_cast<std::size_t>(n)) {
            return tl::unexpected(end(static_cast<std::size_t>(n) - remaining()));
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
        }
        pos_ += static_cast<std::size_t>(n);
        return v;
    }
    // A 64-bit value (counts, lengths, seconds) accepts the 8-byte marker; a 32-bit one does not.
    tl::expected<std::uint64_t, DecodeError> varint(bool wide) {
        const std::size_t at = pos_;
        auto first = byte();
        if (!first) {
            return tl::unexpected(first.error());
        }
        switch (*first) {
            case 251:
                return little(2);
            case 252:
                return little(4);
            case 253:
                if (wide) {
                    return little(8);
                }
                [[fallthrough]];
            case 254:
            case 255:
                return tl::unexpected(DecodeError{DecodeError::Kind::InvalidIntegerType,
                                                  fmt::format("marker {} at byte {}", *first, at)});
            default:
                return *first;
        }
    }
    tl::expected<std::string, DecodeError> text() {
        auto length = varint(true);
        if (!length) {
            return tl::unexpected(length.error());
        }
        if (*length > remaining()) {
            return tl::unexpected(end(*length - remaining()));
        }
        std::string_view view(reinterpret_cast<const char*>(bytes_.data()) + pos_, *length);
        if (!common::text::is_valid_utf8(view)) {
            return tl::unexpected(DecodeError{DecodeError::Kind::Utf8,
                                              fmt::format("invalid UTF-8 in the text at byte {}", pos_)});
        }
        pos_ += *length;
        return std::string(view);
    }
    tl::expected<bool, DecodeError> tag() {
        const std::size_t at = pos_;
        auto b = byte();
        if (!b) {
            return tl::unexpected(b.error());
        }
        if (*b > 1) {
            return tl::unexpected(variant(fmt::format("option tag {} at byte {}", *b, at)));
        }
        return *b == 1;
    }
    tl::expected<Vector, DecodeError> floats() {
        auto count = varint(true);
        if (!count) {
            return tl::unexpected(count.error());
        }
        if (*count > remaining() / 4) {
            return tl::unexpected(end(*count * 4 - remaining()));
        }
        Vector v(*count);
        std::memcpy(v.data(), bytes_.data() + pos_, *count * 4);
        pos_ += *count * 4;
        return v;
    }
    // Room for `count` elements of at least `least` bytes each, never more than the bytes left can hold.
    std::size_t room(std::uint64_t count, std::size_t least) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / least));
    }

    DecodeError end(std::uint64_t missing) const {
        return {DecodeError::Kind::UnexpectedEnd,
                fmt::format("{} more bytes needed at byte {}", missing, pos_)};
    }
    static DecodeError variant(std::string text) {
        return {DecodeError::Kind::UnexpectedVariant, std::move(text)};
    }

  private:
    Bytes bytes_;
    std::size_t pos_ = 0;
};

#define TRY_ASSIGN(var, expr)                        \
    auto var##_result = (expr);                      \
    if (!var##_result) {                             \
        return tl::unexpected(var##_result.error()); \
    }                                                \
    auto var = std::move(*var##_result)

tl::expected<EntryType, DecodeError> read_entry_type(Reader& r) {
    const std::size_t at = r.position();
    TRY_ASSIGN(index, r.varint(false));
    if (index > 2) {
        return tl::unexpected(Reader::variant(fmt::format("entry type {} at byte {}", index, at)));
    }
    return static_cast<EntryType>(index);
}

tl::expected<TimePoint, DecodeError> read_time(Reader& r) {
    TRY_ASSIGN(secs, r.varint(true));
    TRY_ASSIGN(nanos, r.varint(false));
    const std::uint64_t carry = nanos / 1'000'000'000;
    if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
        return tl::unexpected(DecodeError{DecodeError::Kind::InvalidDuration,
                                          fmt::format("{} s and {} ns overflow", secs, nanos)});
    }
    const std::uint64_t total_secs = secs + carry;
    const std::uint64_t rest = nanos % 1'000'000'000;
    // The clock counts nanoseconds in 64 signed bits.
    constexpr std::uint64_t kMaxSecs =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000'000;
    if (total_secs > kMaxSecs ||
        (total_secs == kMaxSecs &&
         rest > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) % 1'000'000'000)) {
        return tl::unexpected(DecodeError{DecodeError::Kind::InvalidSystemTime,
                                          fmt::format("{} s and {} ns after 1970", total_secs, rest)});
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(total_secs * 1'000'000'000 + rest))));
}

tl::expected<DirEntry, DecodeError> read_entry(Reader& r) {
    DirEntry e;
    TRY_ASSIGN(name, r.text());
    e.name = std::move(name);
    TRY_ASSIGN(path, r.text());
    e.path = std::move(path);
    TRY_ASSIGN(has_embedding, r.tag());
    if (has_embedding) {
        TRY_ASSIGN(embedding, r.floats());
        e.embedding = std::move(embedding);
    }
    TRY_ASSIGN(has_modified, r.tag());
    if (has_modified) {
        TRY_ASSIGN(modified, read_time(r));
        e.modified = modified;
    }
    TRY_ASSIGN(has_children, r.tag());
    if (has_children) {
        TRY_ASSIGN(count, r.varint(true));
        std::vector<Child> children;
        children.reserve(r.room(count, 2));
        for (std::uint64_t i = 0; i < count; ++i) {
            TRY_ASSIGN(child, r.text());
            TRY_ASSIGN(type, read_entry_type(r));
            children.emplace_back(std::move(child), type);
        }
        e.children = std::move(children);
    }
    TRY_ASSIGN(type, read_entry_type(r));
    e.type = type;
    const std::size_t at = r.position();
    TRY_ASSIGN(kind, r.varint(false));
    if (kind > 7) {
        return tl::unexpected(Reader::variant(fmt::format("event kind {} at byte {}", kind, at)));
    }
    e.event_kind.kind = static_cast<SyncEventKind>(kind);
    if (e.event_kind.kind == SyncEventKind::ModifyDirName) {
        TRY_ASSIGN(previous, r.text());
        e.event_kind.previous = std::move(previous);
    }
    return e;
}

}  // namespace

tl::expected<std::string, EncodeError> encode_cache(const EntryMap& entries, const ProfileMap& profiles) {
    return encode_with([&](auto& sink) { return put_cache(sink, entries, profiles); });
}

tl::expected<std::string, EncodeError> encode_queue(const std::deque<DirEntry>& queue) {
    return encode_with([&](auto& sink) { return put_queue(sink, queue); });
}

tl::expected<std::string, EncodeError> encode_folders(const std::vector<std::filesystem::path>& folders) {
    return encode_with([&](auto& sink) { return put_folders(sink, folders); });
}

tl::expected<Decoded<std::pair<EntryMap, ProfileMap>>, DecodeError> decode_cache(Bytes bytes) {
    Reader r(bytes);
    Decoded<std::pair<EntryMap, ProfileMap>> out;
    TRY_ASSIGN(entry_count, r.varint(true));
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        TRY_ASSIGN(key, r.text());
        TRY_ASSIGN(entry, read_entry(r));
        out.value.first.insert_or_assign(std::move(key), std::move(entry));
    }
    TRY_ASSIGN(profile_count, r.varint(true));
    for (std::uint64_t i = 0; i < profile_count; ++i) {
        TRY_ASSIGN(key, r.text());
        DirProfile profile;
        TRY_ASSIGN(dir, r.text());
        profile.dir = std::move(dir);
        TRY_ASSIGN(vector_count, r.varint(true));
        profile.vectors.reserve(r.room(vector_count, 1));
        for (std::uint64_t j = 0; j < vector_count; ++j) {
            TRY_ASSIGN(v, r.floats());
            profile.vectors.push_back(std::move(v));
        }
        out.value.second.insert_or_assign(std::move(key), std::move(profile));
    }
    out.consumed = r.position();
    return out;
}

tl::expected<Decoded<std::deque<DirEntry>>, DecodeError> decode_queue(Bytes bytes) {
    Reader r(bytes);
    Decoded<std::deque<DirEntry>> out;
    TRY_ASSIGN(count, r.varint(true));
    for (std::uint64_t i = 0; i < count; ++i) {
        TRY_ASSIGN(entry, read_entry(r));
        out.value.push_back(std::move(entry));
    }
    out.consumed = r.position();
    return out;
}

tl::expected<Decoded<std::vector<std::filesystem::path>>, DecodeError> decode_folders(Bytes bytes) {
    Reader r(bytes);
    Decoded<std::vector<std::filesystem::path>> out;
    TRY_ASSIGN(count, r.varint(true));
    out.value.reserve(r.room(count, 1));
    for (std::uint64_t i = 0; i < count; ++i) {
        TRY_ASSIGN(folder, r.text());
        out.value.emplace_back(std::move(folder));
    }
    out.consumed = r.position();
    return out;
}

}  // namespace profile_sync
