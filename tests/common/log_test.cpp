/*
 * Checks what log_line and log_text hand to the sink and write to the log file. Both destinations
 * are set for the whole process, so a test installs them, logs, and resets them with an empty sink
 * and an empty path before it looks at the results. The file tests then join the rotated files
 * from oldest to newest and search the text. They cover escaping, file permissions, the size limit
 * and the cutting of very long lines.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tovira {
namespace {

// A transcript or a server's text in a log line cannot forge a second line or drive the terminal.
TEST(Log, ControlsInALineAreShownEscaped) {
  std::vector<std::string> lines;
  // Each line is copied into a string because the view need not stay valid after the call. The
  // sink refers to a local vector, so it has to be removed before the test ends.
  set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  log_line("[Final] Transcript: rm -rf x\n[Info] forged\x1b[2J");
  log_line("[Info] plain ąę");
  // A summary of the program's own keeps its lines; a control inside them is still escaped.
  log_text("Total words: 3\nkitty\x1b]0;x: 3");
  set_log_sink({});
  // A newline inside log_line becomes a backslash and an n, while log_text keeps it. The escape
  // character is spelled out in both, and letters outside ASCII pass unchanged.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Final] Transcript: rm -rf x\\n[Info] forged\\x1b[2J",
                       "[Info] plain ąę",
                       "Total words: 3\nkitty\\x1b]0;x: 3",
                   }));
}

}  // namespace
TEST(Log, FileIsPrivateAndRotatedKeepingThreeFiles) {
  // Neither of the nested folders exists yet, so enabling the log must create them. Going up two
  // parents gives the folder named after the process, which the cleanup removes whole.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tovira-log-" + std::to_string(::getpid())) / "state" / "Tovira";
  std::filesystem::remove_all(dir.parent_path().parent_path());
  const auto path = dir / "tovira.log";
  // Each message is at least 35 bytes plus its line end, so a 100 byte file holds at most two.
  // Three files keep at most six of the twelve lines, which is why the first must be gone.
  ASSERT_TRUE(enable_log_file(path, 100, 3));
  EXPECT_EQ(log_file_path(), path.string());
  set_log_sink([](std::string_view) {});  // the file gets the line all the same
  for (int i = 0; i < 12; ++i) {
    log_line("line " + std::to_string(i) + " padded to about thirty bytes");
  }
  set_log_sink({});
  // An empty path turns the file off, and log_file_path() then returns an empty string.
  enable_log_file({});
  EXPECT_EQ(log_file_path(), "");

  auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string all;
  // Oldest first: .2, then .1, then the current file, so the joined text is in the order of
  // logging.
  for (const char* suffix : {".2", ".1", ""}) {
    const std::filesystem::path file = path.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_LE(std::filesystem::file_size(file), 100U) << file;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    all += read(file);
  }
  // The limit of three counts the current file, so the rotated ones stop at .2.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".3"));
  // The newest lines are kept in order; the oldest went with the rotation.
  EXPECT_NE(all.find("line 11 padded"), std::string::npos);
  EXPECT_LT(all.find("line 9 "), all.find("line 10 "));
  EXPECT_EQ(all.find("line 0 "), std::string::npos);
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

// Whether every multi-byte character is whole.
bool whole_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The first byte gives the length: 0xC5 starts a 2-byte character, 0xE8 a 3-byte one.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A continuation byte in the first position means the previous character was cut; a length
    // past the end means this one was.
    if ((lead & 0xC0) == 0x80 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// A transcript of several megabytes keeps its head, its tail and its length, and the lines
// before it stay in the rotated files.
TEST(Log, ALongLineIsCutInTheMiddleAndTheRotationStaysTrue) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tovira-long-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "tovira.log";
  constexpr std::size_t MAX_BYTES = std::size_t{1024} * 1024;
  ASSERT_TRUE(enable_log_file(path, MAX_BYTES, 3));
  std::vector<std::string> lines;
  set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  log_line("[Platform] X11 session");
  std::string transcript = "Dear Anna,";
  // Each piece is 12 bytes and mixes characters of 1, 2 and 3 bytes, so a cut at an arbitrary byte
  // would often split one.
  while (transcript.size() < 7'900'000)
    transcript += " \u017C\u00F3\u0142w \u8A9E";
  transcript += " yours, Tom.";
  log_line("[Final] Transcript: " + transcript);
  log_text("Summary\n" + transcript);
  set_log_sink({});
  enable_log_file({});

  ASSERT_EQ(lines.size(), 3U);
  const std::string prefix = "[Final] Transcript: ";
  // The reported length belongs to the line that was cut. log_line's count includes the 20 byte
  // prefix; log_text cuts each of its lines separately, so "Summary" is skipped and not counted.
  const std::vector<std::pair<std::string, std::size_t>> cut = {
      {lines[1], prefix.size() + transcript.size()},
      {lines[2].substr(lines[2].find('\n') + 1), transcript.size()}};
  for (const auto& [line, length] : cut) {
    EXPECT_LE(line.size(), MAX_LOG_LINE_BYTES);
    EXPECT_TRUE(whole_utf8(line));
    // The number is the length before the cut, so a reader can tell how much is missing.
    EXPECT_NE(line.find("[" + std::to_string(length) + " bytes in all"), std::string::npos);
    EXPECT_TRUE(line.ends_with(" yours, Tom."));
  }
  EXPECT_TRUE(lines[1].starts_with("[Final] Transcript: Dear Anna, \u017C\u00F3\u0142w"));
  EXPECT_TRUE(lines[2].starts_with("Summary\nDear Anna,"));

  std::string all;
  for (const char* suffix : {".2", ".1", ""}) {
    const std::filesystem::path file = path.string() + suffix;
    // The shortened lines need not fill all three files, so a missing one is no failure here.
    if (!std::filesystem::exists(file)) continue;
    EXPECT_LE(std::filesystem::file_size(file), MAX_BYTES) << file;
    std::ifstream in(file);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Two uncut lines of 7.9 MB would not fit in files of 1 MiB. Once shortened, they leave the
  // earlier line in place.
  EXPECT_NE(all.find("[Platform] X11 session"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace tovira
