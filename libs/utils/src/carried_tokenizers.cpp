/*
 * Loads each tokenizer built into the program once per process, on first use, and hands out a
 * reference to it. The number of a kind picks its definition name, its image name and its slot, so
 * these arrays share one order. carried_tokenizer looks up the definition, tries the image, and
 * parses the JSON only when the image is absent or refused. Without a usable definition it ends
 * the process instead of returning an error.
 */
#include "carried_tokenizers.hpp"

#include <tessary_resources/utils_tokenizer_images.hpp>
#include <tessary_resources/utils_tokenizers.hpp>

#include "common/log.hpp"
#include "common/resources.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace utils::detail {

namespace {

// Indexed by the numeric value of the kind with no range check: a new kind needs an entry here,
// one in kImageNames and one more slot.
constexpr std::array<const char*, 3> kNames = {"qwen25_tokenizer.json", "qwen3_tokenizer.json",
                                               "bgem3_tokenizer.json"};
constexpr std::array<const char*, 3> kImageNames = {"qwen25_tokenizer.image", "qwen3_tokenizer.image",
                                                    "bgem3_tokenizer.image"};

// The once_flag and the atomic can be neither copied nor moved, so slots are built in place and
// stay there.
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

std::optional<std::span<const std::uint8_t>> carried_image(TokenizerKind kind) {
    (void)tessary_resources::utils_tokenizer_images();
    return common::resources::find(kImageNames[static_cast<std::size_t>(kind)]);
}

std::optional<std::string_view> carried_definition(TokenizerKind kind) {
    // Naming the table keeps it linked into every program that counts tokens.
    (void)tessary_resources::utils_tokenizers();
    return common::resources::find_text(kNames[static_cast<std::size_t>(kind)]);
}

void fatal(const std::string& message) {
    common::log::error("utils::tokens", "fatal internal error: {}", message);
    std::fprintf(stderr, "fatal internal error: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

const Tokenizer& carried_tokenizer(TokenizerKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    Slot& slot = slots()[index];
    // Threads that arrive during the first load wait here until it ends, so they all see the
    // filled slot.
    std::call_once(slot.once, [&] {
        slot.loads.fetch_add(1);
        const auto definition = carried_definition(kind);
        if (!definition)
            fatal(std::string("the carried tokenizer \"") + kNames[index] + "\" is missing");
        // The image made from the definition at build time loads in a fraction of the time; should it not
        // fit the definition, the definition itself is read.
        if (const auto image = carried_image(kind)) {
            auto loaded = Tokenizer::from_image(*image, definition->size());
            if (loaded) {
                slot.tokenizer.emplace(std::move(*loaded));
                // Leaves only the lambda; call_once still counts the load as done.
                return;
            }
            common::log::warn("utils::tokens", "the image of the carried tokenizer \"{}\" does not load: {}",
                              kNames[index], loaded.error().to_string());
        }
        auto loaded = Tokenizer::from_json(*definition);
        if (!loaded)
            fatal(std::string("the carried tokenizer \"") + kNames[index] +
                  "\" does not load: " + loaded.error().to_string());
        slot.tokenizer.emplace(std::move(*loaded));
    });
    // The optional is filled whenever control gets here, since fatal does not return.
    return *slot.tokenizer;
}

std::size_t load_count(TokenizerKind kind) {
    return slots()[static_cast<std::size_t>(kind)].loads.load();
}

}  // namespace utils::detail
