/*
 * Packs byte sections behind a header and an offset table, and opens such an image again without
 * copying the sections. finish lays the sections out in the order they were added; open checks the
 * header and the table against the byte count before it returns a reader. next_bytes then hands
 * out one section per call, so the caller must ask for them in the order they were written, and
 * keep the bytes alive while using the pointers.
 */
#include "tokenizer_image.hpp"

#include "components.hpp"

namespace utils::detail {

namespace {

struct Header {
    char magic[8];
    std::uint32_t version;
    std::uint32_t sections;
    std::uint64_t definition_size;
};

std::size_t aligned(std::size_t n) {
    return (n + kImageAlignment - 1) / kImageAlignment * kImageAlignment;
}

}  // namespace

std::string ImageWriter::finish(std::uint64_t definition_size) const {
    Header header{};
    std::memcpy(header.magic, kImageMagic, sizeof kImageMagic);
    header.version = kImageVersion;
    header.sections = static_cast<std::uint32_t>(sections_.size());
    header.definition_size = definition_size;
    std::vector<std::uint64_t> table;
    // The header takes 24 bytes and each table entry 16, so one section gives 40, rounded up to 48
    // for its start.
    std::size_t at = aligned(sizeof header + sections_.size() * 2 * sizeof(std::uint64_t));
    for (const auto& s : sections_) {
        table.push_back(at);
        table.push_back(s.size());
        at = aligned(at + s.size());
    }
    std::string out(at, '\0');
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + sizeof header, table.data(), table.size() * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < sections_.size(); ++i)
        std::memcpy(out.data() + table[2 * i], sections_[i].data(), sections_[i].size());
    return out;
}

std::optional<ImageReader> ImageReader::open(std::span<const std::uint8_t> bytes,
                                             std::uint64_t definition_size) {
    Header header;
    if (bytes.size() < sizeof header || reinterpret_cast<std::uintptr_t>(bytes.data()) % kImageAlignment != 0)
        return std::nullopt;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Dividing the space left, rather than multiplying the count, keeps a huge section count from
    // overflowing.
    if (std::memcmp(header.magic, kImageMagic, sizeof kImageMagic) != 0 || header.version != kImageVersion ||
        header.definition_size != definition_size ||
        header.sections > (bytes.size() - sizeof header) / (2 * sizeof(std::uint64_t))) {
        return std::nullopt;
    }
    ImageReader reader;
    reader.bytes_ = bytes;
    for (std::uint32_t i = 0; i < header.sections; ++i) {
        std::uint64_t entry[2];
        std::memcpy(entry, bytes.data() + sizeof header + i * sizeof entry, sizeof entry);
        // The offset is checked first, so the subtraction cannot wrap around.
        if (entry[0] > bytes.size() || entry[1] > bytes.size() - entry[0] || entry[0] % kImageAlignment != 0)
            return std::nullopt;
        reader.sections_.emplace_back(entry[0], entry[1]);
    }
    return reader;
}

std::pair<const std::uint8_t*, std::size_t> ImageReader::next_bytes(std::size_t alignment, std::size_t unit) {
    if (next_ == sections_.size())
        invalid("tokenizer image: a section is missing");
    const auto [offset, size] = sections_[next_++];
    // Sections are only sure to start at multiples of 16, so a type that needs a stricter
    // alignment is refused too.
    if (alignment > kImageAlignment || size % unit != 0)
        invalid("tokenizer image: a section of the wrong size");
    return {bytes_.data() + offset, static_cast<std::size_t>(size)};
}

}  // namespace utils::detail
