#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tovira {

// The most a line takes in the log: a longer one (a long transcript) keeps its head and tail and
// says how long it was, so that one line cannot push every earlier one out of the rotated files.
inline constexpr std::size_t MAX_LOG_LINE_BYTES = 4096;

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

// Also writes every line to the file at `path` (created readable by its owner only, its folder
// too), which is renamed to path.1 once it passes `max_bytes` (path.1 to path.2, and so on):
// `keep` files in all; no file grows beyond `max_bytes`. Returns false when the file cannot be
// opened; the log then stays on standard output only.
bool enable_log_file(const std::filesystem::path& path, std::size_t max_bytes = 1024 * 1024,
                     int keep = 3);
// The log file's path; empty when there is none.
std::string log_file_path();
// $XDG_STATE_HOME/Tovira/tovira.log (~/.local/state/Tovira/tovira.log).
std::filesystem::path default_log_path();

}  // namespace tovira
