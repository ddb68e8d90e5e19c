#include "carried_tokenizers.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

namespace utils::detail {

namespace {

constexpr std::array<const char*, 3> kNames = {"qwen25_tokenizer.json", "qwen3_tokenizer.json",
                                               "bgem3_tokenizer.json"};

std::optional<std::string> carried_definition(const char* name) {
    std::ifstream in(std::string(TESSARY_TOKENIZERS_DIR) + "/" + name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "fatal internal error: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

struct Slot {
    std::once_flag once;
    std::optional<Tokenizer> tokenizer;
    std::atomic<std::size_t> loads{0};
};

std::array<Slot, 3>& slots() {
    static std::array<Slot, 3> s;
    return s;
}

}  // namespace

const Tokenizer& carried_tokenizer(TokenizerKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    Slot& slot = slots()[index];
    std::call_once(slot.once, [&] {
        slot.loads.fetch_add(1);
        const auto definition = carried_definition(kNames[index]);
        if (!definition)
            fatal(std::string("the carried tokenizer \"") + kNames[index] + "\" is missing");
        auto loaded = Tokenizer::from_json(*definition);
        if (!loaded)
            fatal(std::string("the carried tokenizer \"") + kNames[index] +
                  "\" does not load: " + loaded.error().to_string());
        slot.tokenizer.emplace(std::move(*loaded));
    });
    return *slot.tokenizer;
}

std::size_t load_count(TokenizerKind kind) {
    return slots()[static_cast<std::size_t>(kind)].loads.load();
}

}  // namespace utils::detail
