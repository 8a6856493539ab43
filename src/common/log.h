#pragma once

#include <functional>
#include <string_view>

namespace tovira {

// Prints one whole line on standard output and flushes it. Safe from any thread: lines from
// different threads never interleave. Control characters in the line (a line break included) are
// written out escaped, so a text from outside can neither forge a line nor drive the terminal.
void log_line(std::string_view line);
// Like log_line for a text of several lines made by the program itself (a summary): its line
// breaks are kept, anything else is escaped.
void log_text(std::string_view lines);

// Tests capture the log by installing a sink; an empty function restores standard output.
using LogSink = std::function<void(std::string_view)>;
void set_log_sink(LogSink sink);

}  // namespace tovira
