#include "hollin_sys/bridge.hpp"

namespace hollin_sys {

struct Bridge::State {
    HollinApi api;
};

Bridge::Bridge(HollinApi api) : state_(std::make_shared<State>(State{api})) {}

tl::expected<ParsedDocument, std::string> Bridge::parse(std::span<const std::uint8_t>, std::string_view) {
    return tl::unexpected(std::string("parse_file returned null"));
}

tl::expected<ParsedDocument, std::string> read_answer(std::string_view) {
    return tl::unexpected(std::string("Invalid doc type: "));
}

tl::expected<ParsedDocument, std::string> parse_with_thread(std::span<const std::uint8_t>, std::string_view) {
    return tl::unexpected(std::string("Failed to load libhollin: not available"));
}

}  // namespace hollin_sys
