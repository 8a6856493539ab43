#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What live typing types while the key is held, and what is left to paste at the release. Typing
// is append-only: a word once typed is never taken back. Pure functions: safe from any thread.
namespace tovira::live_typing {

using Words = std::vector<std::string>;

// Two spellings of the same word: equal once case and edge punctuation are set aside.
bool same_word(const std::string& a, const std::string& b);

// How many words at the start of `a` and `b` agree.
std::size_t agreeing_words(const Words& a, const Words& b);

// The words to type after this preview: those the previous and the current preview agree on
// (a word heard only once may still change), beyond the ones already typed, as the current
// preview spells them. None while the current preview no longer starts with the typed words.
Words newly_stable(const Words& typed, const Words& previous, const Words& current);

// What the release pastes after the typed words.
struct Remainder {
  Words rest;
  // The final transcript starts with the typed words; when not, `rest` is the final's words from
  // the first one that disagrees, so that none of them is missing (the typed ones stay).
  bool typed_agrees = true;
  std::size_t agreeing = 0;  // typed words the final transcript agrees with
};
Remainder remainder(const Words& typed, const Words& final_words);

// The words as typed text, one space apart.
std::string joined(const Words& words);

}  // namespace tovira::live_typing
