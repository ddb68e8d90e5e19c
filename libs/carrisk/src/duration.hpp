// Durations written as the console shows them: "1.50s", "830.27ms", "412.00µs", "12ns".
#pragma once

#include "common/text.hpp"

namespace carrisk {

using common::text::format_duration;

}  // namespace carrisk
