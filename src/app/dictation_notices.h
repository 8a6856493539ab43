#pragma once

#include <string>

// What the dictation's notifications say, shared by the controller's parts.
namespace tovira {

// The title of the dictation's notifications.
inline constexpr const char* NOTICE_TITLE = "Voice to Text";

// What the failure notification shows of a transcription error: the server's own message when
// its answer carried one, a service out of reach with its address, else the error text's first
// words; a refused key (401, 403) with where to change it.
std::string shown_failure(const std::string& what);

// A length of audio as the notifications give it ("3.2 s").
std::string seconds_text(double seconds);

}  // namespace tovira
