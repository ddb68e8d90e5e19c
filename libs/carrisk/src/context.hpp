// What one extraction runs with: the preset, the OCR engine and where OCR work directories go.
#pragma once

#include <filesystem>
#include <optional>

#include "carrisk/carrisk.hpp"
#include "common/byte_budget.hpp"
#include "ocr_engine.hpp"

namespace carrisk {

// Every parser stops reading once its text is longer than this many bytes.
inline constexpr std::size_t kTextLimit = 1999;

struct Context {
    Preset preset;
    ocr::Engine* engine = nullptr;
    // Parent of the per-pass OCR work directories; none when the user's cache directory is unknown.
    std::optional<std::filesystem::path> ocr_root;
    // What decoded pictures and rendered pages reserve their bytes from. Reservations are taken before
    // the OCR lock, never while holding it, so a pass never waits on them.
    common::ByteBudget* budget = &common::decode_budget();

    // The engine of the process and $XDG_CACHE_HOME/lexmora/ocr.
    static Context standard(const Preset& preset);
};

// $XDG_CACHE_HOME, else ~/.cache; none when neither can be found.
std::optional<std::filesystem::path> user_cache_dir();

// Internal form of the front door, for tests that bring their own engine.
[[nodiscard]] tl::expected<std::string, DocParseError> dispatch_document(std::span<const std::uint8_t> bytes,
                                                                         std::string_view ext,
                                                                         const Context& context);

}  // namespace carrisk
