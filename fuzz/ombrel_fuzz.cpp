// Citation style detection and reference lookup on arbitrary text.
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "ombrel/ombrel_mapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The program refuses text that is not UTF-8 before analysis.
    if (!common::text::is_valid_utf8(text)) {
        return 0;
    }
    const auto map = ombrel::select_citation_mapper(text);
    (void)ombrel::find_citation_reference(map, text);
    return 0;
}
