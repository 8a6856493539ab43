#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text rules shared by every module. Texts are UTF-8; lengths and cuts count code points, and
// white space is Unicode white space (line breaks and no-break spaces included). Invalid UTF-8
// decodes as U+FFFD, so no input can make these functions fail.
namespace tovira::text {

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view code_points);
bool is_valid_utf8(std::string_view bytes);

bool is_space(char32_t c);
// Letters and digits of every script.
bool is_alnum(char32_t c);
char32_t to_lower(char32_t c);
char32_t to_upper(char32_t c);
std::string to_lower(std::string_view utf8);

// Removes leading and trailing white space.
std::string trim(std::string_view utf8);
// Number of code points.
std::size_t length(std::string_view utf8);
// The first `count` code points.
std::string prefix(std::string_view utf8, std::size_t count);
// At most `count` code points for a message: a longer text is cut at the last word boundary
// before the limit (mid-word only when that would lose more than half) and ends with "…".
std::string shortened(std::string_view utf8, std::size_t count);
// The last `count` code points.
std::string suffix(std::string_view utf8, std::size_t count);
// The pieces of the text between runs of white space.
std::vector<std::string> split_words(std::string_view utf8);
std::size_t count_words(std::string_view utf8);

// Characters that change how a receiving program reads the text rather than showing in it: the
// C0 and C1 controls, DEL, and the bidirectional embeddings, overrides and isolates.
bool is_control(char32_t c);
// The text as it may reach another application: controls other than line feed and tab dropped;
// for a terminal, where a line break runs the line, line breaks become spaces.
std::string for_pasting(std::string_view utf8, bool into_terminal);
// The text with each control written out visibly (\n, \t, \r, \x1b, \u{202e}), for log lines.
std::string escape_controls(std::string_view utf8);

}  // namespace tovira::text
