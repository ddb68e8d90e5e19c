// The library's logging: the project's logger, plus spans that, like the events in them, show only when
// info events of their target are enabled.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/log.hpp"

namespace carrisk::log {

using common::log::debug;
using common::log::error;
using common::log::info;
using common::log::Level;
using common::log::warn;

class [[nodiscard]] Span {
  public:
    Span(std::string_view target, std::string_view name,
         std::initializer_list<common::log::Field> fields = {}) {
        if (common::log::enabled(Level::info, target))
            span_.emplace(name, fields);
    }

  private:
    std::optional<common::log::Span> span_;
};

}  // namespace carrisk::log
