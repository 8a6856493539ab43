/*
 * Turns a buffer's status bits into readable text for messages, without dropping bits it has no
 * name for.
 */
#include "audio/capture.h"

#include <array>
#include <sstream>
#include <utility>

namespace tovira {

std::string describe_capture_status(CaptureStatusFlags status) {
  static constexpr std::array<std::pair<CaptureStatusFlags, const char*>, 5> FLAG_NAMES{{
      {capture_status::INPUT_UNDERFLOW, "input underflow"},
      {capture_status::INPUT_OVERFLOW, "input overflow"},
      {capture_status::OUTPUT_UNDERFLOW, "output underflow"},
      {capture_status::OUTPUT_OVERFLOW, "output overflow"},
      {capture_status::PRIMING_OUTPUT, "priming output"},
  }};
  std::string text;
  // Collects the bits already named, so that the rest can be shown in hex: 0x22 gives "input
  // overflow, flags 0x20". A status of 0 gives an empty text.
  CaptureStatusFlags named = 0;
  for (const auto& [flag, name] : FLAG_NAMES) {
    if ((status & flag) == 0) {
      continue;
    }
    if (!text.empty()) {
      text += ", ";
    }
    text += name;
    named |= flag;
  }
  if (const CaptureStatusFlags other = status & ~named; other != 0) {
    std::ostringstream unknown;
    unknown << "flags 0x" << std::hex << other;
    if (!text.empty()) {
      text += ", ";
    }
    text += unknown.str();
  }
  return text;
}

}  // namespace tovira
