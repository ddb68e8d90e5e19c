/*
 * Turns the entry and profile maps, the queue and the watched folders into a compact byte format
 * and back. The encoder runs one templated walk twice: into Measure, which finds the exact size
 * and any value that cannot be stored, then into Write, which relies on that check and produces
 * the bytes in memory or in blocks. The decoder mirrors the walk: a Source supplies bytes from
 * memory or an open file, a Reader takes primitives from it, and the read_ functions build the
 * records. The format holds no field names or section marks, so both sides must agree field by
 * field. No lock is taken here, and errors come back as values.
 */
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

// Integers are built by shifts and come out the same on either byte order. The vectors' raw bytes
// would not, so a big-endian build is refused.
static_assert(std::endian::native == std::endian::little, "floats are copied as they lie in memory");

// The kind's name, followed by the detail when there is one: a size of 12 against a limit of 10
// gives "TooLarge: 12 bytes, the limit is 10", a path without UTF-8 form just
// "InvalidPathCharacters".
std::string EncodeError::to_string() const {
    std::string name = kind == Kind::InvalidPathCharacters ? "InvalidPathCharacters"
                       : kind == Kind::InvalidSystemTime   ? "InvalidSystemTime"
                                                           : "TooLarge";
    return detail.empty() ? name : name + ": " + detail;
}
std::ostream& operator<<(std::ostream& out, const EncodeError& error) {
    return out << error.to_string();
}

// The switch has no default, so a kind added without a case here would print an empty name before
// the colon.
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
        case Kind::Io:
            name = "Io";
            break;
    }
    return fmt::format("{}: {}", name, detail);
}
std::ostream& operator<<(std::ostream& out, const DecodeError& error) {
    return out << error.to_string();
}

namespace {

// The tag of an entry's time when the size of its file follows the time.
constexpr std::uint8_t kModifiedAndSize = 2;

// ---- encoding: one walk that measures and checks, one that writes into a buffer of that exact size ----

std::size_t varint_size(std::uint64_t v) {
    // Must use the same thresholds as Write::varint. One byte holds 0 to 250; 251, 252 and 253
    // announce 2, 4 or 8 bytes to follow. So 250 takes 1 byte, 251 already takes 3, and 65536
    // takes 5.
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

// The sink that counts. Its methods carry the names of Write's, so the same put_ templates run on
// both, and each must add exactly the bytes its counterpart emits: the limit is checked against
// this sum and encode_with reserves its buffer by it.
class Measure {
  public:
    void varint(std::uint64_t v) { size_ += varint_size(v); }
    void text(std::string_view t) { size_ += varint_size(t.size()) + t.size(); }
    void tag(bool) { size_ += 1; }
    void marker(std::uint8_t) { size_ += 1; }
    void floats(const Vector& v) { size_ += varint_size(v.size()) + 4 * v.size(); }
    // Nothing to do when counting; it exists so that put_cache compiles for this sink too.
    void boundary() {}
    std::uint64_t size() const { return size_; }

  private:
    std::uint64_t size_ = 0;
};

// Appends to `out`; with `flush`, hands `out` over in blocks of about kBlock bytes at record boundaries.
class Write {
  public:
    // A threshold, not a maximum: a record is not split, so a block can exceed 1 MiB by the part
    // of the last record that crosses the mark.
    static constexpr std::size_t kBlock = std::size_t{1} << 20;

    explicit Write(std::string& out, const common::fs::AppendBytes* flush = nullptr)
        : out_(out), flush_(flush) {}
    // Takes the shortest form, low byte first. 300 is 0x012C and becomes the bytes 251, 44, 1; 7
    // becomes the single byte 7.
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
    void marker(std::uint8_t value) { byte(value); }
    void floats(const Vector& v) {
        varint(v.size());
        // The count written before is in floats, not bytes; the reader multiplies it by 4 again.
        out_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    }
    // Called between records by put_cache. Without `flush` the whole output simply stays in `out`.
    void boundary() {
        if (flush_ && out_.size() >= kBlock) {
            flush();
        }
    }
    // Hands over what is left; false once a hand-over failed.
    bool finish() {
        if (flush_ && !out_.empty()) {
            flush();
        }
        return !failed_;
    }

  private:
    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void little(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            byte(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void flush() {
        // The first failure sticks: `flush_` is not called again, so nothing is appended after a
        // gap. The walk itself is not told and runs to its end; the caller learns of the failure
        // from finish().
        if (!failed_ && !(*flush_)(as_bytes(out_))) {
            failed_ = true;
        }
        // Cleared after a failure as well, so that the rest of the walk does not pile up in
        // memory. The string normally keeps its capacity for the next block.
        out_.clear();
    }
    std::string& out_;
    const common::fs::AppendBytes* flush_;
    bool failed_ = false;
};

// Fails only in the measuring walk; the writing walk sees values that passed it.
template <class Sink>
tl::expected<void, EncodeError> put_path(Sink& sink, const std::filesystem::path& path) {
    // Checked here because text() on the reading side refuses invalid UTF-8: one such path written
    // out would make the whole file undecodable.
    if (!has_utf8_form(path)) {
        return tl::unexpected(EncodeError{EncodeError::Kind::InvalidPathCharacters, {}});
    }
    sink.text(path.native());
    return {};
}

// Writes one record in a fixed order that read_entry repeats. A field added, dropped or moved here
// must change there in the same way, and stored files keep the old layout.
template <class Sink>
tl::expected<void, EncodeError> put_entry(Sink& sink, const DirEntry& e) {
    sink.text(e.name);
    if (auto ok = put_path(sink, e.path); !ok) {
        return ok;
    }
    // The tag keeps an absent value apart from an empty one: no embedding is the byte 0, an
    // embedding without floats is 1 followed by the count 0. The children below work the same way.
    sink.tag(e.embedding.has_value());
    if (e.embedding) {
        sink.floats(*e.embedding);
    }
    // The time's tag is 2 when the file's size follows the time; files of older builds hold 0 or 1 only.
    sink.marker(!e.modified ? 0 : e.size ? kModifiedAndSize : 1);
    if (e.modified) {
        const auto since = e.modified->time_since_epoch();
        // Seconds are written as an unsigned number, so a time before 1970 has no form in the file
        // and the whole encoding fails.
        if (since.count() < 0) {
            return tl::unexpected(EncodeError{EncodeError::Kind::InvalidSystemTime,
                                              fmt::format("{} ns before 1970-01-01", -since.count())});
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        // Whole seconds first, then the nanoseconds left over: 1'500'000'000 ns after 1970 is
        // written as 1 and 500'000'000. The remainder stays below one billion and so fits the
        // 32-bit form read_time expects.
        sink.varint(static_cast<std::uint64_t>(ns / 1'000'000'000));
        sink.varint(static_cast<std::uint64_t>(ns % 1'000'000'000));
        if (e.size) {
            sink.varint(*e.size);
        }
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
    // Enumerators are stored by their numeric value, so renumbering EntryType or SyncEventKind
    // would change the meaning of files already written.
    sink.varint(static_cast<std::uint64_t>(e.type));
    sink.varint(static_cast<std::uint64_t>(e.event_kind.kind));
    // The old path follows for this kind alone, without a tag; the reader decides by the kind
    // whether to expect it.
    if (e.event_kind.kind == SyncEventKind::ModifyDirName) {
        return put_path(sink, e.event_kind.previous);
    }
    return {};
}

// Both maps lie one after the other, each led by its count. The profiles' start is not marked: the
// reader reaches it by reading exactly the announced number of entries.
template <class Sink>
tl::expected<void, EncodeError> put_cache(Sink& sink, const EntryMap& entries, const ProfileMap& profiles) {
    sink.varint(entries.size());
    for (const auto& [key, entry] : entries) {
        sink.text(key);
        if (auto ok = put_entry(sink, entry); !ok) {
            return ok;
        }
        // After a whole entry, where Write may hand its block over. Without these calls a streamed
        // save would hold the whole store in memory until finish().
        sink.boundary();
    }
    sink.varint(profiles.size());
    for (const auto& [key, profile] : profiles) {
        sink.text(key);
        sink.text(profile.dir);
        sink.varint(profile.vectors.size());
        for (const auto& v : profile.vectors) {
            sink.floats(v);
        }
        sink.boundary();
    }
    return {};
}

// No boundary() calls here or in put_folders: both lists are encoded through encode_with, which
// returns the bytes as one string.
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

// The limit itself is allowed; only a larger size fails.
tl::expected<std::uint64_t, EncodeError> checked_size(std::uint64_t size, std::uint64_t limit) {
    if (size > limit) {
        return tl::unexpected(
            EncodeError{EncodeError::Kind::TooLarge, fmt::format("{} bytes, the limit is {}", size, limit)});
    }
    return size;
}

// Runs the walk without producing bytes. It reports the first value that cannot be stored, or else
// the size, which is compared with the limit once the walk is complete.
template <class Walk>
tl::expected<std::uint64_t, EncodeError> measure_with(Walk walk, std::uint64_t limit) {
    Measure measure;
    if (auto ok = walk(measure); !ok) {
        return tl::unexpected(ok.error());
    }
    return checked_size(measure.size(), limit);
}

// `walk` is a generic callable, instantiated once for each sink. Measuring first means that a bad
// value or too large a result is found before the output is allocated, and the string then grows
// without reallocating.
template <class Walk>
tl::expected<std::string, EncodeError> encode_with(Walk walk, std::uint64_t limit) {
    auto size = measure_with(walk, limit);
    if (!size) {
        return tl::unexpected(size.error());
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(*size));
    Write write(out);
    (void)walk(write);  // the measuring walk checked every value already
    return out;
}

// ---- decoding ----

// Where the decoder's bytes come from: memory, all at once, or an open file, a block at a time.
class Source {
  public:
    // Keeps pointers into the caller's bytes, which must outlive the source. There is no block
    // here: the input counts as one block that is already loaded.
    explicit Source(Bytes bytes) : total_(bytes.size()), cur_(bytes.data()), end_(cur_ + bytes.size()) {}
    // Starts with an empty block, so the first byte asked for triggers a read. The total is the
    // size reported now; bytes added to the file later are not read.
    explicit Source(common::fs::ReadableFile& file)
        : file_(&file), total_(file.size()), block_(kBlock), cur_(block_.data()), end_(cur_) {}

    // The offset in the whole input, not in the block; error texts and the count of remaining
    // bytes rest on it. With base_ at 1'048'576 and 10 bytes of the block used it gives 1'048'586.
    std::uint64_t position() const { return base_ + static_cast<std::uint64_t>(cur_ - start()); }
    std::uint64_t total() const { return total_; }
    const std::byte* cur() const { return cur_; }
    std::size_t available() const { return static_cast<std::size_t>(end_ - cur_); }
    void advance(std::size_t n) { cur_ += n; }
    const std::optional<common::fs::ReadError>& failure() const { return failure_; }

    // More bytes once those available are used; false at the end of the input or on a failed read.
    bool refill() {
        // Reads nothing for a memory source, while bytes are still available, or at the end of the
        // input; the answer is then just whether bytes are available. A refill in mid-block would
        // lose the unread bytes.
        if (!file_ || cur_ != end_ || position() >= total_) {
            return cur_ != end_;
        }
        // Must come before cur_ moves, since position() is computed from it. Once the pointers are
        // back at the block's start, position() gives the same value, so an error after a failed
        // read still names the right byte.
        base_ = position();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), total_ - base_));
        auto n = file_->read(std::span(block_.data(), want));
        cur_ = end_ = block_.data();
        if (!n) {
            failure_ = n.error();
            return false;
        }
        end_ += *n;
        return *n > 0;  // 0: the file was cut short since it was opened
    }

  private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    // Memory input has no block, so its start is found by going back from the end.
    const std::byte* start() const { return file_ ? block_.data() : end_ - total_; }

    common::fs::ReadableFile* file_ = nullptr;
    std::uint64_t total_ = 0;
    // Declared before cur_ and end_, which the constructor points into it; members are initialised
    // in the order of declaration.
    std::vector<std::byte> block_;
    const std::byte* cur_;
    const std::byte* end_;
    std::uint64_t base_ = 0;  // position of block_'s first byte in the file
    std::optional<common::fs::ReadError> failure_;
};

class Reader {
  public:
    explicit Reader(Source& source) : source_(source) {}
    std::uint64_t position() const { return source_.position(); }
    std::uint64_t remaining() const { return source_.total() - source_.position(); }

    // Refills only when the block is used up. A failed refill may be the end of the input or a
    // read error; end() tells them apart.
    tl::expected<std::uint8_t, DecodeError> byte() {
        if (source_.available() == 0 && !source_.refill()) {
            return tl::unexpected(end(1));
        }
        const auto b = static_cast<std::uint8_t>(*source_.cur());
        source_.advance(1);
        return b;
    }
    tl::expected<std::uint64_t, DecodeError> little(int n) {
        // Looks at the whole input first, so the error names the full shortfall: 4 bytes wanted
        // with 1 left reports 3 more needed. Going byte by byte then lets a number lie across two
        // blocks.
        if (remaining() < static_cast<std::uint64_t>(n)) {
            return tl::unexpected(end(static_cast<std::uint64_t>(n) - remaining()));
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            auto b = byte();
            if (!b) {
                return tl::unexpected(b.error());
            }
            v |= static_cast<std::uint64_t>(*b) << (8 * i);
        }
        return v;
    }
    // A 64-bit value (counts, lengths, seconds) accepts the 8-byte marker; a 32-bit one does not.
    tl::expected<std::uint64_t, DecodeError> varint(bool wide) {
        // Taken before the marker is read, so that the error points at the marker itself.
        const std::uint64_t at = position();
        auto first = byte();
        if (!first) {
            return tl::unexpected(first.error());
        }
        // A longer form than needed is accepted: 251, 5, 0 reads as 5, though Write would store
        // the single byte 5.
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
        // The length comes from the file, so it is checked against the bytes left before the
        // string is allocated. A damaged length thus ends in an error, not in a huge allocation.
        if (*length > remaining()) {
            return tl::unexpected(end(*length - remaining()));
        }
        const std::uint64_t at = position();
        std::string out(static_cast<std::size_t>(*length), '\0');
        if (auto read = copy(out.data(), out.size()); !read) {
            return tl::unexpected(read.error());
        }
        if (!common::text::is_valid_utf8(out)) {
            return tl::unexpected(DecodeError{DecodeError::Kind::Utf8,
                                              fmt::format("invalid UTF-8 in the text at byte {}", at)});
        }
        return out;
    }
    tl::expected<bool, DecodeError> tag() {
        const std::uint64_t at = position();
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
        // The count is compared by division, before anything is allocated: with 10 bytes left at
        // most 2 floats are accepted.
        if (*count > remaining() / 4) {
            return tl::unexpected(end(*count * 4 - remaining()));
        }
        Vector v(static_cast<std::size_t>(*count));
        if (auto read = copy(reinterpret_cast<char*>(v.data()), v.size() * 4); !read) {
            return tl::unexpected(read.error());
        }
        return v;
    }
    // Room for `count` elements of at least `least` bytes each, never more than the bytes left can hold.
    std::size_t room(std::uint64_t count, std::size_t least) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / least));
    }

    // Any failed fetch of bytes ends here. A read error recorded by the source takes precedence,
    // so an I/O fault is reported as Io and not mistaken for a file that ends too early.
    DecodeError end(std::uint64_t missing) const {
        if (source_.failure()) {
            return {DecodeError::Kind::Io, fmt::format("reading byte {}: {}", position(),
                                                       common::fs::to_string(*source_.failure()))};
        }
        return {DecodeError::Kind::UnexpectedEnd,
                fmt::format("{} more bytes needed at byte {}", missing, position())};
    }
    static DecodeError variant(std::string text) {
        return {DecodeError::Kind::UnexpectedVariant, std::move(text)};
    }

  private:
    // `n` bytes into `into`; the caller checked that the input holds them.
    tl::expected<void, DecodeError> copy(char* into, std::size_t n) {
        // A value may span blocks: 12 bytes with 5 left in the block are copied as 5, a refill,
        // then 7. For `n` of 0 nothing is touched, so the pointer of an empty vector does not
        // matter.
        while (n > 0) {
            if (source_.available() == 0 && !source_.refill()) {
                return tl::unexpected(end(n));
            }
            const std::size_t part = std::min(n, source_.available());
            std::memcpy(into, source_.cur(), part);
            source_.advance(part);
            into += part;
            n -= part;
        }
        return {};
    }

    // A reference because a file's Source points into its own block; the pointers of a copy would
    // still lead into the first one's.
    Source& source_;
};

// Unwraps an expected value into a new variable `var`, or returns its error from the enclosing
// function. It expands to several statements and declares `var_result` as well, so it needs a
// braced scope, and a name can be used once per scope.
#define TRY_ASSIGN(var, expr)                        \
    auto var##_result = (expr);                      \
    if (!var##_result) {                             \
        return tl::unexpected(var##_result.error()); \
    }                                                \
    auto var = std::move(*var##_result)

tl::expected<EntryType, DecodeError> read_entry_type(Reader& r) {
    const std::size_t at = r.position();
    TRY_ASSIGN(index, r.varint(false));
    // The bound is the highest value the cast below may receive; a further entry type has to raise
    // it, or files holding that type would be refused.
    if (index > 2) {
        return tl::unexpected(Reader::variant(fmt::format("entry type {} at byte {}", index, at)));
    }
    return static_cast<EntryType>(index);
}

tl::expected<TimePoint, DecodeError> read_time(Reader& r) {
    TRY_ASSIGN(secs, r.varint(true));
    TRY_ASSIGN(nanos, r.varint(false));
    // Nanoseconds may exceed a second in the input and are carried over: 5 s and 1'500'000'000 ns
    // become 6 s and 500'000'000 ns. The sum is tested before it is formed, as it could wrap
    // around.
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
    // The largest time is 9'223'372'036 s and 854'775'807 ns; in that last second the remainder
    // has to be compared too. Past this test the product and sum below fit into 64 signed bits.
    if (total_secs > kMaxSecs ||
        (total_secs == kMaxSecs &&
         rest > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) % 1'000'000'000)) {
        return tl::unexpected(DecodeError{DecodeError::Kind::InvalidSystemTime,
                                          fmt::format("{} s and {} ns after 1970", total_secs, rest)});
    }
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(total_secs * 1'000'000'000 + rest))));
}

// The counterpart of put_entry, field for field. An error in any field gives up the whole entry,
// and with it the file being decoded, because the start of the next record would be unknown.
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
    const std::size_t modified_at = r.position();
    // Read as a plain byte, not with tag(), which refuses 2. A tag of 1 leaves `size` empty.
    TRY_ASSIGN(has_modified, r.byte());
    if (has_modified > kModifiedAndSize) {
        return tl::unexpected(
            Reader::variant(fmt::format("option tag {} at byte {}", has_modified, modified_at)));
    }
    if (has_modified != 0) {
        TRY_ASSIGN(modified, read_time(r));
        e.modified = modified;
    }
    if (has_modified == kModifiedAndSize) {
        TRY_ASSIGN(size, r.varint(true));
        e.size = size;
    }
    TRY_ASSIGN(has_children, r.tag());
    if (has_children) {
        TRY_ASSIGN(count, r.varint(true));
        std::vector<Child> children;
        // A child takes at least 2 bytes: the length of an empty path and its type.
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
    // Checked before the cast, like the entry type: a kind added above 7 needs a higher bound
    // here.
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

tl::expected<std::string, EncodeError> encode_cache(const EntryMap& entries, const ProfileMap& profiles,
                                                    std::uint64_t limit) {
    return encode_with([&](auto& sink) { return put_cache(sink, entries, profiles); }, limit);
}

tl::expected<std::string, EncodeError> encode_queue(const std::deque<DirEntry>& queue, std::uint64_t limit) {
    return encode_with([&](auto& sink) { return put_queue(sink, queue); }, limit);
}

tl::expected<std::string, EncodeError> encode_folders(const std::vector<std::filesystem::path>& folders,
                                                      std::uint64_t limit) {
    return encode_with([&](auto& sink) { return put_folders(sink, folders); }, limit);
}

// The first half of a streamed save: it checks every value and the limit before a byte is written.
// The maps must then stay as they are until write_cache has finished.
tl::expected<std::uint64_t, EncodeError> measure_cache(const EntryMap& entries, const ProfileMap& profiles,
                                                       std::uint64_t limit) {
    return measure_with([&](auto& sink) { return put_cache(sink, entries, profiles); }, limit);
}

// Gives the same bytes as encode_cache, as both run put_cache, but through `append` in blocks. It
// has no error of its own for a bad value, hence the need for measure_cache first; false means
// that an append failed.
bool write_cache(const EntryMap& entries, const ProfileMap& profiles, const common::fs::AppendBytes& append) {
    std::string block;
    // A block plus 64 KiB for the record that crosses the mark; a larger record makes the string
    // grow.
    block.reserve(Write::kBlock + (std::size_t{64} << 10));
    Write write(block, &append);
    (void)put_cache(write, entries, profiles);  // measure_cache checked every value already
    return write.finish();
}

namespace {

tl::expected<Decoded<std::pair<EntryMap, ProfileMap>>, DecodeError> read_cache(Source& source) {
    Reader r(source);
    Decoded<std::pair<EntryMap, ProfileMap>> out;
    TRY_ASSIGN(entry_count, r.varint(true));
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        TRY_ASSIGN(key, r.text());
        TRY_ASSIGN(entry, read_entry(r));
        // A key that occurs twice keeps the later record; the count in the file can therefore
        // exceed the size of the map.
        out.value.first.insert_or_assign(std::move(key), std::move(entry));
    }
    TRY_ASSIGN(profile_count, r.varint(true));
    for (std::uint64_t i = 0; i < profile_count; ++i) {
        TRY_ASSIGN(key, r.text());
        DirProfile profile;
        TRY_ASSIGN(dir, r.text());
        profile.dir = std::move(dir);
        TRY_ASSIGN(vector_count, r.varint(true));
        // An empty vector still takes 1 byte for its count, hence the 1.
        profile.vectors.reserve(r.room(vector_count, 1));
        for (std::uint64_t j = 0; j < vector_count; ++j) {
            TRY_ASSIGN(v, r.floats());
            profile.vectors.push_back(std::move(v));
        }
        out.value.second.insert_or_assign(std::move(key), std::move(profile));
    }
    // Bytes after the last profile are not an error here; `consumed` lets the caller compare with
    // the input's size.
    out.consumed = static_cast<std::size_t>(r.position());
    return out;
}

// Entries keep the order of the file, front of the queue first, and repeats are kept as well.
tl::expected<Decoded<std::deque<DirEntry>>, DecodeError> read_queue(Source& source) {
    Reader r(source);
    Decoded<std::deque<DirEntry>> out;
    TRY_ASSIGN(count, r.varint(true));
    for (std::uint64_t i = 0; i < count; ++i) {
        TRY_ASSIGN(entry, read_entry(r));
        out.value.push_back(std::move(entry));
    }
    out.consumed = static_cast<std::size_t>(r.position());
    return out;
}

tl::expected<Decoded<std::vector<std::filesystem::path>>, DecodeError> read_folders(Source& source) {
    Reader r(source);
    Decoded<std::vector<std::filesystem::path>> out;
    TRY_ASSIGN(count, r.varint(true));
    // Each folder takes at least the byte of its length.
    out.value.reserve(r.room(count, 1));
    for (std::uint64_t i = 0; i < count; ++i) {
        TRY_ASSIGN(folder, r.text());
        out.value.emplace_back(std::move(folder));
    }
    out.consumed = static_cast<std::size_t>(r.position());
    return out;
}

}  // namespace

// Decodes from bytes already in memory. The result owns its strings and vectors, so `bytes` is
// needed only during the call.
tl::expected<Decoded<std::pair<EntryMap, ProfileMap>>, DecodeError> decode_cache(Bytes bytes) {
    Source source(bytes);
    return read_cache(source);
}

tl::expected<Decoded<std::deque<DirEntry>>, DecodeError> decode_queue(Bytes bytes) {
    Source source(bytes);
    return read_queue(source);
}

tl::expected<Decoded<std::vector<std::filesystem::path>>, DecodeError> decode_folders(Bytes bytes) {
    Source source(bytes);
    return read_folders(source);
}

// Decodes from an open file with a buffer of 1 MiB, so the raw bytes are not held in memory as a
// whole beside the maps built from them. A read error comes back as kind Io.
tl::expected<Decoded<std::pair<EntryMap, ProfileMap>>, DecodeError> decode_cache(
    common::fs::ReadableFile& file) {
    Source source(file);
    return read_cache(source);
}

tl::expected<Decoded<std::deque<DirEntry>>, DecodeError> decode_queue(common::fs::ReadableFile& file) {
    Source source(file);
    return read_queue(source);
}

tl::expected<Decoded<std::vector<std::filesystem::path>>, DecodeError> decode_folders(
    common::fs::ReadableFile& file) {
    Source source(file);
    return read_folders(source);
}

}  // namespace profile_sync
