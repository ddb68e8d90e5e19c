// Shared between the logger core and its sinks; not part of the public interface.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/formatter.h>

#include "common/log.hpp"

namespace common::log::detail {

// The span prefix of the calling thread ("" outside any span).
std::string_view current_spans();
// The calling thread's name, empty when it has none.
std::string_view current_thread_name();

// True when TEXT holds printable ASCII only, which every line field may hold as it is.
bool is_plain_text(std::string_view text);

spdlog::level::level_enum to_spdlog(Level level);
Level from_spdlog(spdlog::level::level_enum level);

// Renders record lines; it marks the level as the colour range for console sinks.
std::unique_ptr<spdlog::formatter> make_formatter(Format format);

}  // namespace common::log::detail
