/*
 * Builds the normalizer described by a definition and rewrites text with it in place: NFC, a
 * precompiled character map, a pattern replacement, or a sequence of such steps. make_normalizer
 * picks the class by type and is called again for each entry of a sequence. Malformed settings
 * raise an error while building, so normalize has none of its own to report. After building,
 * expect_valid_utf8 may pass on a promise about the input, and keeps_utf8_valid decides how far
 * along a sequence that promise reaches.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.hpp"
#include "components.hpp"
#include "regex.hpp"
#include "unicode.hpp"

namespace utils::detail {

namespace {

class Nfc final : public Normalizer {
  public:
    void normalize(std::string& text) const override { text = unicode::nfc(text); }
};

// Each character adds six bits, and a byte goes out once eight are waiting. "TWE=" has the values
// 19, 22 and 4, which give the bytes 0x4D and 0x61, "Ma"; the two bits left over are dropped.
std::string base64_decode(std::string_view in, const std::string& path) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(in.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < in.size() && in[i] != '='; ++i) {
        const int v = table[static_cast<unsigned char>(in[i])];
        if (v < 0)
            invalid(path + ": not base64");
        // Old bits fall off the top of the unsigned value without harm, as at most the low 12 are
        // still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // After the first '=' nothing but more '=' may follow.
    for (; i < in.size(); ++i) {
        if (in[i] != '=')
            invalid(path + ": not base64");
    }
    return out;
}

// The SentencePiece normalisation map: a double-array trie over UTF-8 keys whose values are offsets of
// NUL-terminated replacement strings in the blob that follows it.
class Precompiled final : public Normalizer {
  public:
    // The map holds the trie size in bytes (4 bytes), the trie as 32-bit units, then the
    // replacement strings.
    Precompiled(std::string_view map, const std::string& path) {
        if (map.size() < 4)
            invalid(path + ": the map is too short");
        std::uint32_t trie_size;
        std::memcpy(&trie_size, map.data(), 4);  // little-endian, as on every platform we build for
        // The subtraction cannot wrap, since a map shorter than 4 bytes was refused above.
        if (trie_size % 4 != 0 || trie_size > map.size() - 4)
            invalid(path + ": bad trie size");
        units_.resize(trie_size / 4);
        std::memcpy(units_.data(), map.data() + 4, trie_size);
        normalized_.assign(map.substr(4 + trie_size));
        // transform reads the first unit without a check, so an empty trie must not get past here.
        if (units_.empty())
            invalid(path + ": empty trie");
        // The replacements, strings that each end with a NUL, are bytes of the map, which need not be UTF-8.
        replacements_valid_ = true;
        for (std::size_t at = 0; at < normalized_.size();) {
            // The last string may lack its NUL; find then gives npos, which is cut down to the end
            // of the blob.
            const std::size_t stop = std::min(normalized_.find('\0', at), normalized_.size());
            replacements_valid_ =
                replacements_valid_ &&
                common::text::is_valid_utf8(std::string_view(normalized_).substr(at, stop - at));
            at = stop + 1;
        }
        // Comes last because transform needs the trie and the strings in their final place: the
        // views stored here point into normalized_. NUL gets no entry, as transform stops at it.
        for (std::size_t b = 0; b < 0x80; ++b) {
            const char c = static_cast<char>(b);
            ascii_[b] = transform(std::string_view(&c, 1));
        }
    }

    // Every cluster or character is replaced whole, so the text stays valid when the replacements are.
    bool keeps_utf8_valid() const override { return replacements_valid_; }

    // The ASCII table points into the object's own strings.
    Precompiled(const Precompiled&) = delete;
    // Declaring the copies deleted also leaves the class without a move, which could break the
    // same views when a short string is stored inside the object.
    Precompiled& operator=(const Precompiled&) = delete;

    void normalize(std::string& text) const override {
        // Only what changes is written out; the text between changes is copied in one go.
        std::string out;
        std::size_t copied = 0;
        bool modified = false;
        const std::string_view all = text;
        // `part` must be a view into `all`, since its position comes from its pointer, and calls
        // must go from left to right. Replacing bytes 3 to 5 first copies bytes 0 to 2, adds the
        // replacement and sets `copied` to 6.
        const auto replace = [&](std::string_view part, std::string_view with) {
            if (!modified)
                out.reserve(text.size() + 16);
            modified = true;
            const auto start = static_cast<std::size_t>(part.data() - all.data());
            out.append(all.substr(copied, start - copied));
            out.append(with);
            copied = start + part.size();
        };
        unicode::for_each_grapheme(all, [&](std::string_view grapheme) {
            if (grapheme.size() == 1) {
                if (const auto& norm = ascii_[static_cast<unsigned char>(grapheme[0])])
                    replace(grapheme, *norm);
                return;
            }
            // Short clusters are looked up whole first, then each character on its own; the lookup takes the
            // shortest key that prefixes the chunk, as SentencePiece's own normaliser does.
            if (grapheme.size() < 6) {
                // A key that matches only the start of the cluster still replaces all of it.
                if (const auto norm = transform(grapheme)) {
                    replace(grapheme, *norm);
                    return;
                }
            }
            std::size_t pos = 0;
            while (pos < grapheme.size()) {
                const std::size_t len = unicode::sequence_length(static_cast<unsigned char>(grapheme[pos]));
                const std::string_view part = grapheme.substr(pos, len);
                if (const auto norm = transform(part))
                    replace(part, *norm);
                pos += len;
            }
        });
        // Without a change the caller's string keeps its buffer and nothing is allocated.
        if (!modified)
            return;
        out.append(all.substr(copied));
        // Only now may `text` change, as the clusters and `all` were views into it.
        text = std::move(out);
    }

  private:
    // Bit 8 tells that a key ends at this unit, so that the unit reached through its offset holds
    // a value.
    static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
    static std::uint32_t value(std::uint32_t unit) { return unit & ((1U << 31) - 1); }
    // Keeps bit 31 along with the byte, so a unit with that bit set never equals a character of
    // the text.
    static std::uint32_t label(std::uint32_t unit) { return unit & ((1U << 31) | 0xFF); }
    // The offset starts at bit 10 and is shifted left by 8 more when bit 9 is set: 0xC00 gives 3,
    // 0xE00 gives 768.
    static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }

    // Walks the trie from the root, one byte at a time, and returns the replacement of the first
    // key that ends. An empty view means the text is to be removed, while nullopt means it stays
    // as it is.
    std::optional<std::string_view> transform(std::string_view chunk) const {
        std::size_t node = 0;
        std::uint32_t unit = units_[node];
        node ^= offset(unit);
        for (const char ch : chunk) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == 0)
                break;
            // A child lies at the parent's base position XOR the byte. Its label must then match,
            // because children of different nodes share one array.
            node ^= c;
            if (node >= units_.size())
                return std::nullopt;
            unit = units_[node];
            if (label(unit) != c)
                return std::nullopt;
            node ^= offset(unit);
            if (node >= units_.size())
                return std::nullopt;
            if (has_leaf(unit)) {
                // The XOR with the offset has moved `node` to the value unit, whose low 31 bits
                // are the start of the replacement.
                const std::size_t start = value(units_[node]);
                if (start >= normalized_.size())
                    return std::nullopt;
                const std::size_t stop = normalized_.find('\0', start);
                return std::string_view(normalized_)
                    .substr(start, (stop == std::string::npos ? normalized_.size() : stop) - start);
            }
        }
        return std::nullopt;
    }

    std::vector<std::uint32_t> units_;
    std::string normalized_;
    std::array<std::optional<std::string_view>, 0x80> ascii_;  // what each ASCII character becomes
    bool replacements_valid_ = false;
};

// Puts the same text in place of every match; the content is inserted as written, with no group
// references filled in.
class Replace final : public Normalizer {
  public:
    Replace(const nlohmann::json& config, const std::string& path)
        : pattern_(pattern_field(config, "pattern", path)), content_(string_field(config, "content", path)) {}

    void expect_valid_utf8() override { valid_utf8_ = true; }

    // Empty text returns at once, so even a pattern that matches nothing at all inserts no content
    // into it.
    void normalize(std::string& text) const override {
        if (text.empty())
            return;
        std::string out;
        std::size_t done = 0;
        bool any = false;
        // Relies on matches coming in order without overlap. Replacing " " by "_" in "a b" gets
        // the match 1 to 2: "a" and "_" are added, `done` becomes 2, and the tail "b" follows
        // after the loop.
        pattern_.for_each_match(text, valid_utf8_, [&](std::size_t start, std::size_t end) {
            out.append(text, done, start - done);
            out.append(content_);
            done = end;
            any = true;
        });
        if (!any)
            return;
        out.append(text, done, std::string::npos);
        text = std::move(out);
    }

  private:
    Pattern pattern_;
    std::string content_;
    bool valid_utf8_ = false;
};

// Runs its parts in order, each on the output of the one before. With no parts the text stays as
// it is and counts as kept valid.
class Sequence final : public Normalizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    void normalize(std::string& text) const override {
        for (const auto& part : parts_)
            part->normalize(text);
    }
    bool keeps_utf8_valid() const override {
        return std::all_of(parts_.begin(), parts_.end(), [](const auto& p) { return p->keeps_utf8_valid(); });
    }
    // Each part up to the first that may break the text.
    void expect_valid_utf8() override {
        // The part that may break the text is still told, since its own input is valid; only those
        // after it are not. A Replace behind such a part keeps valid_utf8_ false.
        for (const auto& part : parts_) {
            part->expect_valid_utf8();
            if (!part->keeps_utf8_valid())
                return;
        }
    }

  private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& config, const std::string& path) {
    if (!config.is_object())
        invalid(path + ": expected an object");
    const std::string type = string_field(config, "type", path);
    if (type == "NFC")
        return std::make_unique<Nfc>();
    if (type == "Precompiled") {
        // This string may go away on return, because Precompiled copies the trie and the
        // replacements out of it.
        const std::string map =
            base64_decode(string_field(config, "precompiled_charsmap", path), path + ".precompiled_charsmap");
        return std::make_unique<Precompiled>(map, path + ".precompiled_charsmap");
    }
    if (type == "Replace")
        return std::make_unique<Replace>(config, path);
    // Passing this function as the reader lets sequences nest, and the path grows with each level
    // for error messages.
    if (type == "Sequence")
        return std::make_unique<Sequence>(
            sequence_parts<Normalizer>(config, "normalizers", path, &make_normalizer));
    // Does not return, so no value is needed after it.
    unsupported(path + ": normalizer type \"" + type + "\"");
}

}  // namespace utils::detail
