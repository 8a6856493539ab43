#pragma once

#include <functional>
#include <string_view>

namespace tovira {

// Prints one whole line on standard output and flushes it. Safe from any thread: lines from
// different threads never interleave.
void log_line(std::string_view line);

// Tests capture the log by installing a sink; an empty function restores standard output.
using LogSink = std::function<void(std::string_view)>;
void set_log_sink(LogSink sink);

}  // namespace tovira
