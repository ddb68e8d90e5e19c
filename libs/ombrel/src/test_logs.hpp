// Counting captured log records in the tests.
#pragma once

#include <algorithm>

#include "common/log.hpp"

namespace ombrel::testing {

inline std::size_t count(const common::log::Capture& capture, common::log::Level level) {
    const auto records = capture.records();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const common::log::Record& r) { return r.level == level; }));
}

}  // namespace ombrel::testing
