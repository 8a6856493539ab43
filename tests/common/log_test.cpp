#include "common/log.h"

#include <gtest/gtest.h>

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
}  // namespace tovira
