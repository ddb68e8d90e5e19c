// The program's console lines: each written in one call, time-stamped with the local time. A line's text
// (names of files, messages from outside) is escaped as the log escapes a field, so that it stays one line
// and sends no control byte to the terminal; only the printed tree itself is written as it is.
#pragma once

#include <string>
#include <string_view>

namespace quenda {

// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();
// "[<local time>] MESSAGE" on standard error in one write.
void write_stderr_line(std::string_view message);
// TEXT and a line feed on standard output, without a time stamp.
void write_stdout_text(std::string_view text);
// TEXT and a line feed where the time-stamped lines go, without a time stamp.
void write_program_text(std::string_view text);

}  // namespace quenda
