/*
 * Checks the stored form of entries in both directions: exact bytes for small entries, round trips
 * for larger ones, and the error kind for input that is damaged, cut short or over a limit. The
 * helpers build entries and turn strings into byte lists for comparison. An entry is written as
 * name, path, optional embedding, optional time, optional children, type and event kind, with
 * nothing in the data to name a field, so hand-made bytes must keep that order.
 */
#include "profile_sync/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "test_support/temp_dir.hpp"

namespace profile_sync {
namespace {

using Hex = std::vector<std::uint8_t>;

std::string bytes(const Hex& hex) {
    return std::string(hex.begin(), hex.end());
}
Hex hex_of(const std::string& s) {
    return Hex(s.begin(), s.end());
}

// Counts from the clock's epoch, where the stored seconds also start. The cast is explicit because
// a clock tick may be coarser than a nanosecond, and chrono refuses a lossy conversion by itself.
TimePoint at(std::int64_t secs, std::int64_t nanos) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
}

// The base entry that other tests copy and alter. Its bytes are spelled out below, so a changed
// value here needs the same change there.
DirEntry sample_entry() {
    DirEntry e;
    e.name = "a.pdf";
    e.path = "/d/a.pdf";
    e.embedding = Vector{1.0F, -0.5F};
    e.modified = at(300, 100);
    e.type = EntryType::File;
    e.event_kind = {SyncEventKind::CrateFile, {}};
    return e;
}

// By offset: 0 name length and text, 6 path length and text, 15 embedding tag, 16 its count, 17
// two floats, 25 time tag, 26 seconds 300 as FB 2C 01, 29 nanoseconds 100, 30 children tag, 31
// type, 32 event kind. Tests patch by these offsets, plus one for the queue count in front.
const Hex kSampleEntry = {0x05, 0x61, 0x2E, 0x70, 0x64, 0x66, 0x08, 0x2F, 0x64, 0x2F, 0x61,
                          0x2E, 0x70, 0x64, 0x66, 0x01, 0x02, 0x00, 0x00, 0x80, 0x3F, 0x00,
                          0x00, 0x00, 0xBF, 0x01, 0xFB, 0x2C, 0x01, 0x64, 0x00, 0x00, 0x00};

// `count` entries of `dim` values each, every value telling its entry and place.
EntryMap entries_of(std::size_t count, std::size_t dim) {
    EntryMap entries;
    for (std::size_t i = 0; i < count; ++i) {
        DirEntry e = sample_entry();
        e.path = "/d/" + std::to_string(i) + ".pdf";
        e.name = std::to_string(i) + ".pdf";
        Vector v(dim);
        for (std::size_t j = 0; j < dim; ++j) {
            // Below 1024 places the fraction stays under 0.25, so no two entries share a value:
            // entry 2, place 512 gives 2.125. Dividing by a power of two keeps such sums exact.
            v[j] = static_cast<float>(i) + static_cast<float>(j) / 4096.0F;
        }
        e.embedding = std::move(v);
        entries.emplace(e.path.native(), std::move(e));
    }
    return entries;
}

// A failed encoding is reported and gives an empty list. That matches no real encoding, since even
// an empty queue takes one byte.
Hex queue_bytes(std::deque<DirEntry> queue) {
    auto encoded = encode_queue(queue);
    EXPECT_TRUE(encoded.has_value());
    return encoded ? hex_of(*encoded) : Hex{};
}

TEST(Codec, GoldenBytes) {
    Hex one = {0x01};
    one.insert(one.end(), kSampleEntry.begin(), kSampleEntry.end());
    EXPECT_EQ(queue_bytes({sample_entry()}), one);
    EXPECT_EQ(queue_bytes({separator_entry()}), (Hex{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x06}));

    DirEntry renamed = separator_entry();
    renamed.type = EntryType::Directory;
    // Kind 05 carries a path, so its code is followed by the length 06 and the text, while the
    // separator's kind 06 ends the entry.
    renamed.event_kind = {SyncEventKind::ModifyDirName, "/d/new"};
    EXPECT_EQ(queue_bytes({renamed}), (Hex{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05, 0x06, 0x2F, 0x64,
                                           0x2F, 0x6E, 0x65, 0x77}));

    DirEntry folder = separator_entry();
    folder.type = EntryType::Directory;
    folder.event_kind = {SyncEventKind::Refresh, {}};
    // Children tag 01, count 01, a path of nine bytes, then the child's own type 00. The folder's
    // type and kind follow the whole list.
    folder.children = std::vector<Child>{{"/d/x.docx", EntryType::File}};
    EXPECT_EQ(queue_bytes({folder}), (Hex{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x09, 0x2F, 0x64,
                                          0x2F, 0x78, 0x2E, 0x64, 0x6F, 0x63, 0x78, 0x00, 0x01, 0x07}));
}

// The time of a file's entry may be followed by the file's size (tag 2); files written before sizes were
// recorded (tag 1) read as before, without a size.
TEST(Codec, AFilesSizeFollowsItsTimeAndOlderFilesStillRead) {
    DirEntry sized = sample_entry();
    sized.size = 0x1234;
    // The expected bytes are the older form with two edits: the tag at 1 + 25, and the size put in
    // before the children tag at 1 + 30. 0x1234 does not fit the one-byte form, so it goes as FB
    // with the low byte 34 first.
    Hex expected = {0x01};
    expected.insert(expected.end(), kSampleEntry.begin(), kSampleEntry.end());
    expected[1 + 25] = 0x02;  // the time's tag
    // After the time (seconds 300, nanoseconds 100), the size in the three-byte form.
    expected.insert(expected.begin() + 1 + 30, {0xFB, 0x34, 0x12});
    EXPECT_EQ(queue_bytes({sized}), expected);

    auto back = decode_queue(as_bytes(bytes(expected)));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_EQ(back->value.size(), 1U);
    EXPECT_EQ(back->value.front(), sized);

    Hex older = {0x01};
    older.insert(older.end(), kSampleEntry.begin(), kSampleEntry.end());
    auto old = decode_queue(as_bytes(bytes(older)));
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->value.front(), sample_entry());
    EXPECT_EQ(old->value.front().size, std::nullopt);

    // A size without a time is not kept; a tag above 2 is damage.
    DirEntry untimed = sized;
    // The size travels under the time's tag, so an absent time leaves no place for it: encoding
    // succeeds and the size is dropped.
    untimed.modified.reset();
    auto untimed_back = decode_queue(as_bytes(bytes(queue_bytes({untimed}))));
    ASSERT_TRUE(untimed_back.has_value());
    EXPECT_EQ(untimed_back->value.front().size, std::nullopt);
    Hex damaged = older;
    damaged[1 + 25] = 0x03;
    auto refused = decode_queue(as_bytes(bytes(damaged)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, DecodeError::Kind::UnexpectedVariant);
}

TEST(Codec, EmptyStateAndIntegerForms) {
    // A cache is two counted maps, entries and then profiles, so its empty form is two zero counts
    // where a queue or folder list has one.
    EXPECT_EQ(hex_of(*encode_cache({}, {})), (Hex{0x00, 0x00}));
    EXPECT_EQ(queue_bytes({}), (Hex{0x00}));
    EXPECT_EQ(hex_of(*encode_folders({})), (Hex{0x00}));

    struct Case {
        std::size_t length;
        Hex prefix;
    };
    // The first 01 is the number of folders. A length up to 250 is its own byte; 251 goes as the
    // marker FB and two bytes, low byte first, hence FB twice; 65536 no longer fits in two bytes
    // and goes as FC with four.
    for (const Case& c : {Case{250, {0x01, 0xFA}}, Case{251, {0x01, 0xFB, 0xFB, 0x00}},
                          Case{65536, {0x01, 0xFC, 0x00, 0x00, 0x01, 0x00}}}) {
        auto encoded = encode_folders({std::filesystem::path(std::string(c.length, 'x'))});
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(hex_of(encoded->substr(0, c.prefix.size())), c.prefix) << c.length;
        EXPECT_EQ(encoded->size(), c.prefix.size() + c.length);
    }

    // A time of zero is still a time: tag 01 with zero seconds and nanoseconds, where an absent
    // time is a single 00.
    DirEntry epoch = separator_entry();
    epoch.modified = TimePoint{};
    EXPECT_EQ(queue_bytes({epoch}), (Hex{0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x06}));
}

TEST(Codec, RefusesWhatItCannotWrite) {
    DirEntry bad_path = sample_entry();
    bad_path.path = std::string("/d/\xFF.pdf");
    EntryMap entries{{"k", bad_path}};
    auto cache = encode_cache(entries, {});
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().to_string(), "InvalidPathCharacters");

    DirEntry early = sample_entry();
    // The stored seconds are unsigned, so a time before the epoch has no written form.
    early.modified = at(-1, 0);
    auto queue = encode_queue({early});
    ASSERT_FALSE(queue.has_value());
    EXPECT_THAT(queue.error().to_string(), testing::StartsWith("InvalidSystemTime"));

    EXPECT_FALSE(encode_folders({std::string("/\xC3")}).has_value());

    // The writer refuses what the reader would refuse for its size, before writing a byte.
    auto large = encode_cache(entries_of(3, 4), {}, 100);
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().kind, EncodeError::Kind::TooLarge);
    EXPECT_THAT(large.error().to_string(), testing::StartsWith("TooLarge: "));
    // Measuring applies the same limit as encoding. The three entries need 152 bytes: 50 each with
    // their key, plus two map counts. The queue below needs 34 against a limit of 10.
    EXPECT_EQ(measure_cache(entries_of(3, 4), {}, 100).error().kind, EncodeError::Kind::TooLarge);
    EXPECT_EQ(encode_queue({sample_entry()}, 10).error().kind, EncodeError::Kind::TooLarge);
}

DecodeError::Kind queue_error(const Hex& hex) {
    auto decoded = decode_queue(as_bytes(bytes(hex)));
    EXPECT_FALSE(decoded.has_value());
    return decoded ? DecodeError::Kind::UnexpectedEnd : decoded.error().kind;
}

TEST(Codec, DamagedFilesNameTheirKind) {
    using K = DecodeError::Kind;
    const Hex sep = {0x00, 0x00, 0x00, 0x00, 0x00};  // name, path, three absent options
    struct Case {
        const char* what;
        Hex bytes;
        K kind;
    };
    // Puts a valid count, name, path and options in front, so the tail starts at the entry type
    // and its damage is the first the reader meets.
    auto with = [&](Hex tail) {
        Hex out = {0x01};
        out.insert(out.end(), sep.begin(), sep.end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // Integers are little-endian after their marker, so a 01 in the sixth byte is 2^40, far more
    // than the input holds. The type marker case holds a valid zero, but this field refuses the
    // 8-byte form. In the carry case the seconds are 2^64 - 1 and the nanoseconds 3B9ACA00,
    // exactly one second, so the carry overflows. The last case has 2^63 seconds, which fits the
    // unsigned field but not the clock.
    const std::vector<Case> cases = {
        {"count marker 254", {0xFE}, K::InvalidIntegerType},
        {"count marker 255", {0xFF}, K::InvalidIntegerType},
        {"type marker 253", with({0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0x06}), K::InvalidIntegerType},
        {"option tag 2", {0x01, 0x00, 0x00, 0x02}, K::UnexpectedVariant},
        {"entry type 3", with({0x03, 0x06}), K::UnexpectedVariant},
        {"event kind 8", with({0x02, 0x08}), K::UnexpectedVariant},
        {"invalid UTF-8", {0x01, 0x01, 0xFF}, K::Utf8},
        {"count of 2^40", {0xFD, 0, 0, 0, 0, 0x01, 0, 0, 0}, K::UnexpectedEnd},
        {"text of 2^40", {0x01, 0xFD, 0, 0, 0, 0, 0x01, 0, 0, 0}, K::UnexpectedEnd},
        {"seconds overflow with carry",
         {0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFC, 0x00, 0xCA, 0x9A, 0x3B, 0x00, 0x02, 0x06},
         K::InvalidDuration},
        {"time past the clock",
         {0x01, 0x00, 0x00, 0x00, 0x01, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00,
          0x02, 0x06},
         K::InvalidSystemTime},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(queue_error(c.bytes), c.kind) << c.what;
    }
    auto decoded = decode_queue(as_bytes(bytes({0xFE})));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().to_string(), testing::StartsWith("InvalidIntegerType"));
}

TEST(Codec, EveryCutOfAValidFileEndsUnexpectedly) {
    EntryMap entries;
    DirEntry folder = sample_entry();
    folder.children = std::vector<Child>{{"/d/x.docx", EntryType::File}, {"/d/y", EntryType::Directory}};
    folder.event_kind = {SyncEventKind::ModifyDirName, "/d/old"};
    entries["/d/a.pdf"] = sample_entry();
    // Key and path are written separately and need not agree: this entry sits under /d but keeps
    // the path /d/a.pdf.
    entries["/d"] = folder;
    ProfileMap profiles{{"/d", DirProfile{"/d", {{1.0F, 2.0F}, {3.0F}}}}};
    const std::string whole = *encode_cache(entries, profiles);
    // Cuts run from no bytes at all to all but the last. The counts come first and promise what
    // follows, so no shorter piece can pass for a whole store.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        auto decoded = decode_cache(as_bytes(std::string_view(whole).substr(0, cut)));
        ASSERT_FALSE(decoded.has_value()) << cut;
        EXPECT_EQ(decoded.error().kind, DecodeError::Kind::UnexpectedEnd) << cut;
    }
    // Bytes after the last counted profile are no error; consumed tells the caller where the store
    // ended.
    auto decoded = decode_cache(as_bytes(whole + "trailing"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->consumed, whole.size());
    EXPECT_TRUE(decoded->value.first == entries);
    EXPECT_EQ(decoded->value.second, profiles);
}

TEST(Codec, AcceptsLongFormsCarriesNanosecondsAndKeepsTheLaterKey) {
    // A count in the 8-byte form, nanoseconds of 1.5 s, and two pairs under one key.
    Hex cache = {0xFD, 0x02, 0, 0, 0, 0, 0, 0, 0};
    auto entry_with_name = [](char letter, bool timed) {
        Hex e = {0x01, 'k', 0x00, 0x01, static_cast<std::uint8_t>(letter), 0x00};
        if (timed) {
            Hex time = {0x01, 0x0A, 0xFC, 0x00, 0x2F, 0x68, 0x59};  // 10 s and 1.5e9 ns
            e.insert(e.end(), time.begin(), time.end());
        } else {
            e.push_back(0x00);
        }
        Hex tail = {0x00, 0x00, 0xFB, 0x07, 0x00};  // no children, File, Refresh written as FB 07 00
        e.insert(e.end(), tail.begin(), tail.end());
        return e;
    };
    for (Hex part : {entry_with_name('a', false), entry_with_name('b', true)}) {
        cache.insert(cache.end(), part.begin(), part.end());
    }
    cache.push_back(0x00);
    auto decoded = decode_cache(as_bytes(bytes(cache)));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    // The count promised two pairs, yet one entry remains: the second replaced the first whole,
    // its time included.
    ASSERT_EQ(decoded->value.first.size(), 1U);
    const DirEntry& kept = decoded->value.first.at("k");
    EXPECT_EQ(kept.name, "");
    EXPECT_EQ(kept.path, "b");
    // 0x59682F00 nanoseconds are 1.5 s: one second is carried, taking 10 to 11, and half a second
    // stays.
    EXPECT_EQ(kept.modified, at(11, 500'000'000));
    EXPECT_EQ(kept.event_kind.kind, SyncEventKind::Refresh);
}

TEST(Codec, RandomRoundTripsKeepFloatsBitForBit) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int round = 0; round < 50; ++round) {
        std::deque<DirEntry> queue;
        for (int i = 0; i < 20; ++i) {
            DirEntry e;
            e.name = "n" + std::to_string(random() % 1000);
            // Paths run from 5 to 304 bytes, so their lengths fall on both sides of 251, where the
            // longer integer form begins. C3 A9 is one complete character, which keeps the text
            // valid UTF-8.
            e.path = "/p/" + std::string(random() % 300, 'q') + "\xC3\xA9";
            if (random() % 2) {
                Vector v(random() % 40);
                for (float& x : v) {
                    x = std::bit_cast<float>(bits(random));
                }
                e.embedding = std::move(v);
            }
            if (random() % 2) {
                e.modified = at(random() % 4'000'000'000U, random() % 1'000'000'000);
            }
            if (random() % 2) {
                e.children = std::vector<Child>{{"/c", static_cast<EntryType>(random() % 3)}};
            }
            e.type = static_cast<EntryType>(random() % 3);
            e.event_kind.kind = static_cast<SyncEventKind>(random() % 8);
            if (e.event_kind.kind == SyncEventKind::ModifyDirName) {
                e.event_kind.previous = "/old";
            }
            queue.push_back(std::move(e));
        }
        const std::string encoded = *encode_queue(queue);
        auto decoded = decode_queue(as_bytes(encoded));
        ASSERT_TRUE(decoded.has_value());
        ASSERT_EQ(decoded->value.size(), queue.size());
        // Bytes are compared instead of entries because random bits can give a NaN, which is
        // unequal even to its own exact copy.
        EXPECT_EQ(*encode_queue(decoded->value), encoded);
        EXPECT_EQ(decoded->consumed, encoded.size());
    }
}

// Written and read a block at a time, the store is the same bytes as encoded in memory, and every record
// that straddles a block of the reader or the writer comes back whole.
TEST(Codec, StoreWrittenAndReadInPartsIsTheEncodingByteForByte) {
    test_support::TempDir tmp;
    const auto path = tmp.path() / "embedding.bin";
    const EntryMap entries = entries_of(700, 1024);  // some 2.9 MB: three blocks
    ProfileMap profiles;
    profiles["/d"] = DirProfile{"/d", {entries.begin()->second.embedding.value(), Vector(3, 0.5F)}};
    const auto encoded = encode_cache(entries, profiles);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(measure_cache(entries, profiles).value(), encoded->size());
    // Counts the parts handed to the file. A single part would mean that no record could straddle
    // a block of the writer.
    std::size_t appends = 0;
    auto written = common::fs::atomic_write_with(path, [&](const common::fs::AppendBytes& append) {
        return write_cache(entries, profiles, [&](std::span<const std::byte> part) {
            ++appends;
            return append(part);
        });
    });
    ASSERT_TRUE(written.has_value()) << common::fs::to_string(written.error());
    EXPECT_GE(appends, 2U);
    EXPECT_EQ(common::fs::read_file(path, kEmbeddingLimit).value(), *encoded);

    auto file = common::fs::open_file(path, kEmbeddingLimit);
    ASSERT_TRUE(file.has_value());
    auto decoded = decode_cache(*file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(decoded->consumed, encoded->size());
    EXPECT_TRUE(decoded->value.first == entries);
    EXPECT_EQ(decoded->value.second.at("/d").vectors, profiles["/d"].vectors);

    // Cut inside the last block: the end is told as for bytes in memory.
    std::filesystem::resize_file(path, encoded->size() - 5);
    auto cut = common::fs::open_file(path, kEmbeddingLimit);
    auto failed = decode_cache(*cut);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, DecodeError::Kind::UnexpectedEnd);
    // The message must match too, so an error does not depend on whether the bytes came from a
    // file or from memory.
    EXPECT_EQ(failed.error().to_string(),
              decode_cache(as_bytes(std::string_view(*encoded).substr(0, encoded->size() - 5)))
                  .error()
                  .to_string());

    // A writer that fails gives up the write and leaves the old file.
    auto refused = common::fs::atomic_write_with(path, [&](const common::fs::AppendBytes&) { return false; });
    EXPECT_FALSE(refused.has_value());
    // This is the length of the cut file, so its content stayed in place although a new write had
    // begun.
    EXPECT_EQ(std::filesystem::file_size(path), encoded->size() - 5);
}

}  // namespace
}  // namespace profile_sync
