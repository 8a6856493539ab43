#pragma once

#include <string>

// What the dictation's notifications say, shared by the controller's parts.
namespace tovira {

// The title of the dictation's notifications.
inline constexpr const char* NOTICE_TITLE = "Voice to Text";

// What the failure notification shows of a transcription error: the server's own message when
// its answer carried one, a service out of reach with its address, else the error text's first
// words.
std::string shown_failure(const std::string& what);

// Whether the service refused the key (401, 403): its notification offers the settings window.
bool key_refused(const std::string& what);
// The button that opens the settings window on the key, and the words where no button can show.
inline constexpr const char* OPEN_SETTINGS = "Open Settings";
inline constexpr const char* KEY_HINT =
    "\nTo change the key, choose \"Settings\u2026\" in Tovira's menu.";

// A length of audio as the notifications give it ("3.2 s").
std::string seconds_text(double seconds);

}  // namespace tovira
