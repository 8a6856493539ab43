#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tovira {
namespace {

// A transcript or a server's text in a log line cannot forge a second line or drive the terminal.
TEST(Log, ControlsInALineAreShownEscaped) {
  std::vector<std::string> lines;
  set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  log_line("[Final] Transcript: rm -rf x\n[Info] forged\x1b[2J");
  log_line("[Info] plain ąę");
  // A summary of the program's own keeps its lines; a control inside them is still escaped.
  log_text("Total words: 3\nkitty\x1b]0;x: 3");
  set_log_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Final] Transcript: rm -rf x\\n[Info] forged\\x1b[2J",
                       "[Info] plain ąę",
                       "Total words: 3\nkitty\\x1b]0;x: 3",
                   }));
}

}  // namespace
TEST(Log, FileIsPrivateAndRotatedKeepingThreeFiles) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tovira-log-" + std::to_string(::getpid())) / "state" / "Tovira";
  std::filesystem::remove_all(dir.parent_path().parent_path());
  const auto path = dir / "tovira.log";
  ASSERT_TRUE(enable_log_file(path, 100, 3));
  EXPECT_EQ(log_file_path(), path.string());
  set_log_sink([](std::string_view) {});  // the file gets the line all the same
  for (int i = 0; i < 12; ++i) {
    log_line("line " + std::to_string(i) + " padded to about thirty bytes");
  }
  set_log_sink({});
  enable_log_file({});
  EXPECT_EQ(log_file_path(), "");

  auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string all;
  for (const char* suffix : {".2", ".1", ""}) {
    const std::filesystem::path file = path.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_LE(std::filesystem::file_size(file), 100U) << file;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    all += read(file);
  }
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".3"));
  // The newest lines are kept in order; the oldest went with the rotation.
  EXPECT_NE(all.find("line 11 padded"), std::string::npos);
  EXPECT_LT(all.find("line 9 "), all.find("line 10 "));
  EXPECT_EQ(all.find("line 0 "), std::string::npos);
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

}  // namespace tovira
