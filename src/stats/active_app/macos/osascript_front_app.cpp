/*
 * Runs a short AppleScript through `osascript` and returns its trimmed output; a failed run or an
 * exception becomes "Unknown", so no error reaches the caller.
 */
#include "stats/active_app/macos/osascript_front_app.h"

#include "common/process.h"
#include "common/text.h"

namespace tovira {
namespace {

constexpr double QUERY_TIMEOUT = 2.0;

const char* const FRONT_APP_SCRIPT =
    "tell application \"System Events\"\n"
    "    set frontApp to name of first application process whose frontmost is true\n"
    "end tell\n"
    "return frontApp";

}  // namespace

std::string osascript_front_app() {
  try {
    const auto outcome = process::run({"osascript", "-e", FRONT_APP_SCRIPT}, QUERY_TIMEOUT);
    if (!outcome.succeeded()) {
      return "Unknown";
    }
    // `osascript` ends its output with a newline, which must not become part of the name.
    return text::trim(outcome.standard_output);
  } catch (...) {
    return "Unknown";
  }
}

}  // namespace tovira
