// The walker over a DOCX main document part, fed directly: the whole-file target spends its inputs on the
// ZIP layer first.
#include <cstdint>
#include <span>
#include <vector>

#include "parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Whole and as a part cut at the cap, which is read up to where it breaks off.
    for (bool truncated : {false, true}) {
        std::vector<char> xml(data, data + size);
        (void)carrisk::document_xml_text(std::span(xml), truncated, "word/document.xml");
    }
    return 0;
}
