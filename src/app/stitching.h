#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The rules that stitch overlapping preview transcripts into one running text and compare a quick
// draft with the final transcript. Pure functions of their arguments: safe from any thread.
namespace tovira::stitching {

// The most characters an accumulated preview keeps.
inline constexpr std::size_t PREVIEW_MAX_CHARS = 500;

// The word with punctuation stripped from both edges, lower-cased ("" when nothing is left).
std::string normalize_preview_token(std::string_view token);

// The running preview extended by a new chunk whose start may repeat the running text's end.
std::string merge_partial(std::string_view existing, std::string_view new_text);

// Collapses words repeated more than twice in a row and a repeated tail.
std::string sanitize_preview_text(std::string_view text);

// Cuts a tail that repeats the words just before it (whole-text halves, then 10..3-word tails).
std::string dedupe_tail_repetition(std::string_view text);

// Keeps an accumulated preview within PREVIEW_MAX_CHARS, cut after a word boundary.
std::string bound_preview_text(std::string_view text);

// Lower-cased, with runs of whitespace folded to one space: what "the same text" means.
std::string normalized_text(std::string_view text);
bool is_textually_different(std::string_view a, std::string_view b);

// The draft worth a quick insert from the preview so far: "" unless it has six words or 24
// characters.
std::string quick_insert_draft(std::string_view partial);

}  // namespace tovira::stitching
