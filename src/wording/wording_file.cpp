/*
 * Loads a wording file in full or refuses it with a message, and supplies the helpers that split
 * its text into lines and word a complaint about one of them. Existence, size, opening and UTF-8
 * are checked in that order, and the first check to fail decides the result, so text is filled in
 * only when all of them pass.
 */
#include "wording/wording_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/text.h"

namespace tovira::wording {

FileText read_wording_file(const std::filesystem::path& path) {
  FileText result;
  std::error_code ec;
  // An absent file returns with neither text nor refusal, so a caller tells it from an empty one
  // by `present` alone.
  if (!std::filesystem::exists(path, ec)) {
    return result;
  }
  result.present = true;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    result.refusal = path.string() + ": not readable: " + ec.message();
    return result;
  }
  // Checked before the read so that a huge file is never loaded. Exactly 1048576 bytes still
  // passes.
  if (size > MAX_FILE_BYTES) {
    result.refusal = path.string() + ": larger than 1 MB (" + std::to_string(size) +
                     " bytes); the file was not used";
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.refusal = path.string() + ": not readable";
    return result;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file may have grown between the size check and the read.
  if (text.size() > MAX_FILE_BYTES) {
    result.refusal = path.string() + ": larger than 1 MB; the file was not used";
    return result;
  }
  if (!text::is_valid_utf8(text)) {
    result.refusal = path.string() + ": not UTF-8 text; the file was not used";
    return result;
  }
  result.text = std::move(text);
  return result;
}

std::string describe(const std::filesystem::path& file, const LineProblem& problem) {
  return file.string() + ": line " + std::to_string(problem.line) + ": " + problem.message;
}

// Blank lines are kept so that an index plus one is the line number in the file. "a\r\n\nb\n"
// gives "a", "" and "b": the final line end adds no fourth line, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    // For a last line without a line end this goes one past the size, which ends the loop.
    start = end + 1;
  }
  return lines;
}

}  // namespace tovira::wording
