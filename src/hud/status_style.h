#pragma once

#include <string>
#include <string_view>

// How the panel's status label looks: its text and the colour of its tone.
namespace tovira::hud_status {

struct Rgb {
  double red;
  double green;
  double blue;
};

// The label text: surrounding white space removed, then upper case (UTF-8 in and out).
std::string label_text(std::string_view status);

// The label colour of a tone name, matched after trimming and lower-casing; unknown and empty
// tones take the "idle" colour.
Rgb tone_color(std::string_view tone);

}  // namespace tovira::hud_status
