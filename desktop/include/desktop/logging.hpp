// The desktop program's one logger: daily UTC files "tessary.log.YYYY-MM-DD" in the log directory and
// coloured standard output, both behind the same fixed filter.
#pragma once

#include <string_view>

#include "common/log.hpp"
#include "host/app.hpp"

namespace desktop {

// Info and above everywhere; only errors from the PDF library's chattiest modules and "parse-doc".
inline constexpr std::string_view kLogFilter =
    "info,pdf::document=error,pdf::object=error,pdf::parser_aux=error,parse-doc=error";
inline constexpr std::string_view kLogFilePrefix = "tessary.log";

// Installs the logger (the file output, and the console output when `console` is set), replacing any
// earlier one. The framework's log plugin writes into it.
void init_logger(const host::AppHandle& app, bool console,
                 common::log::Stream stream = common::log::Stream::standard_output);

}  // namespace desktop
