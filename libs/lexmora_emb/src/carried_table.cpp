/*
 * Decodes the linked-in table once, on the first call, and returns a view of that one shared copy.
 */
#include "lexmora_emb/carried.hpp"

extern "C" {
extern const std::uint64_t lexmora_emb_carried_count;
extern const lexmora_emb::CarriedRecord lexmora_emb_carried_table[];
}

namespace lexmora_emb {

std::span<const CarriedFile> embedded_tools() {
    static const std::vector<CarriedFile> table =
        decode_table(lexmora_emb_carried_table, lexmora_emb_carried_count);
    return table;
}

}  // namespace lexmora_emb
