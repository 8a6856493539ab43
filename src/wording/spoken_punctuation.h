#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::wording {

// What a spoken command does to the text.
enum class SpokenKind {
  Mark,        // a mark that ends the word before it: "," "." "?"
  CloseQuote,  // a closing quote, also against the word before it
  OpenQuote,   // an opening quote, against the word after it
  LineBreak,   // line breaks, the spaces before them dropped
  Scratch,     // drops the last sentence said before it
};

struct SpokenCommand {
  std::string_view spoken;  // lower case, words separated by one space
  std::string_view written;
  SpokenKind kind;
};

// The table of a language ("de", "de-AT"; "auto" and "" take English's); empty for a language
// without one, which then has no spoken punctuation.
std::span<const SpokenCommand> spoken_commands(std::string_view language);

// The languages that have a table, as codes ("en", "de", ...).
std::vector<std::string_view> spoken_punctuation_languages();

// The text with its spoken punctuation and commands carried out, using `language`'s table. A mark
// the model wrote itself beside a spoken one is not doubled ("Hello, comma" gives "Hello,"), and
// the word after a spoken full stop or question mark starts with a capital.
std::string apply_spoken_punctuation(std::string_view text, std::string_view language);

}  // namespace tovira::wording
