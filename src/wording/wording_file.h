#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovira::wording {

// A wording file larger than this is refused whole: it is not something a person wrote.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 20;

// What reading one wording file gave: its text, or why it was refused (nothing when absent).
struct FileText {
  bool present = false;
  std::string text;
  std::optional<std::string> refusal;  // set: the file was not used at all
};

// Reads the file whole; one over MAX_FILE_BYTES or not UTF-8 is refused with a message naming it.
FileText read_wording_file(const std::filesystem::path& path);

// A line that was skipped, named so that the user can find it.
struct LineProblem {
  std::size_t line = 0;  // 1-based
  std::string message;
};

// "<file>: line <n>: <message>", as the log and the settings window show it.
std::string describe(const std::filesystem::path& file, const LineProblem& problem);

// The lines of a text ("\r\n" and "\n" both end a line), without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tovira::wording
