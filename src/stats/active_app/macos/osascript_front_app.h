#pragma once

#include <string>

namespace tovira {

// The front application's process name as System Events reports it, asked through `osascript`
// with a 2-second limit; "Unknown" on any failure.
std::string osascript_front_app();

}  // namespace tovira
