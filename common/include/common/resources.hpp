// Files carried inside a program.
//
// The CMake function tessary_embed_resources (cmake/TessaryResources.cmake) assembles the files into
// the target with .incbin and generates a table of them, which registers itself with this lookup when
// the program starts:
//
//   tessary_embed_resources(tessary_desktop TABLE desktop_ui
//     NAME ui/index.html FILE ui/dist/index.html
//     NAME ui/app.js     FILE ui/dist/app.js)
//
// In a program or shared library every table is linked in. A static library's table is linked only
// when something refers to it, so a static library that embeds files calls its table's accessor,
// declared in the generated header <tessary_resources/TABLE.hpp>, from the code that needs them:
//
//   #include <tessary_resources/desktop_ui.hpp>
//   auto files = tessary_resources::desktop_ui();   // also makes find("ui/index.html") work
//
// Names are unique within a table (checked at configure time) and should be unique in a program; when
// two tables carry the same name, the table registered first wins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace common::resources {

struct Entry {
    std::string_view name;
    std::span<const std::uint8_t> bytes;

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

std::optional<std::span<const std::uint8_t>> find(std::string_view name);
// The same bytes as text.
std::optional<std::string_view> find_text(std::string_view name);
// Every carried file, sorted by name in byte order.
std::vector<Entry> all();

namespace detail {
// Called by the generated tables during static initialisation.
void register_table(std::span<const Entry> entries);
}  // namespace detail

}  // namespace common::resources
