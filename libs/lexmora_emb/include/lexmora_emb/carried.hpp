// Files carried inside a program: tables written at build time by tessary_carry_files
// (cmake/TessaryCarry.cmake), sorted by name in byte order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lexmora_emb {

struct CarriedFile {
    std::string_view name;
    std::string_view bytes;
    std::array<std::uint8_t, 32> sha256{};
    std::optional<std::int64_t> modified;  // seconds since 1970
    std::optional<std::int64_t> created;
    bool executable = false;
};

// The entry of that name in a sorted table; backslashes in the name count as forward slashes.
const CarriedFile* find_carried(std::span<const CarriedFile> table, std::string_view name);

// One entry as the generated table lays it out.
struct CarriedRecord {
    const char* name;
    std::uint64_t name_size;
    const char* data;
    std::uint64_t data_size;
    std::uint8_t sha256[32];
    std::uint64_t executable;
};

// The generated table of that symbol prefix.
inline std::vector<CarriedFile> decode_table(const CarriedRecord* records, std::uint64_t count) {
    std::vector<CarriedFile> files;
    for (std::uint64_t i = 0; i < count; ++i) {
        const CarriedRecord& r = records[i];
        CarriedFile file;
        file.name = std::string_view(r.name, r.name_size);
        file.bytes = std::string_view(r.data, r.data_size);
        std::copy(std::begin(r.sha256), std::end(r.sha256), file.sha256.begin());
        file.executable = r.executable != 0;
        files.push_back(file);
    }
    return files;
}

}  // namespace lexmora_emb
