// The layout of a table written by cmake/generate_table.cmake.
#pragma once

#include <cstdint>
#include <vector>

#include "lexmora_emb/tools.hpp"

namespace lexmora_emb::detail {

// Field order and widths must match what the generator writes, because the table is read in place.
// Explicit sizes let the data hold zero bytes.
struct CarriedRecord {
    const char* name;
    std::uint64_t name_size;
    const char* data;
    std::uint64_t data_size;
    std::uint8_t sha256[32];
    std::uint64_t executable;
};

// Names and bytes are views into the records, which must outlive the result; the digest is copied,
// and both times stay unset.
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

}  // namespace lexmora_emb::detail
