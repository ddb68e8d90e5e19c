// The document tools carried inside the desktop program (the console programs and the parsing
// library) and their installation into the tools directory at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lexmora_emb/carried.hpp"

namespace lexmora_emb {

// The carried tools, sorted by name in byte order.
std::span<const CarriedFile> embedded_tools();

const CarriedFile* embedded_tool_get(std::string_view name);

// An operating-system error in its plain text form ("No such file or directory (os error 2)").
struct IoError {
    std::string text;
    int code = 0;

    const std::string& to_string() const { return text; }
};
std::ostream& operator<<(std::ostream& out, const IoError& error);

// The configured directory, or HOME/.tessary/lexmora_tools.
[[nodiscard]] tl::expected<std::filesystem::path, IoError> tools_directory(
    const std::optional<std::string>& configured, const std::optional<std::filesystem::path>& home);

// Creates the directory when missing and writes every tool that is not there yet (names ending in
// "onnx" are never written). A file is written under a temporary name and renamed into place, so a
// failed write leaves nothing under the tool's name; files already present are kept as they are.
[[nodiscard]] tl::expected<void, IoError> install_tools(const std::filesystem::path& dir,
                                                        std::span<const CarriedFile> table);

// The start-up step: the carried tools into the directory of the backend configuration ("TOOL_BASE_DIR")
// or below the home directory. Errors have been logged when they are returned.
[[nodiscard]] tl::expected<void, IoError> install_embedded_tools();

}  // namespace lexmora_emb
