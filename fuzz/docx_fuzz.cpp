// DOCX packages.
#include <cstdint>
#include <span>

#include "parsers.hpp"

// The parse result is dropped, so its value fails no run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)carrisk::parse_docx(std::span(data, size));
    return 0;
}
