#pragma once

#include <string_view>
#include <vector>

namespace tovira::whisper {

// Splits text into the pieces the byte-level BPE encodes one at a time, as GPT-2's pattern does:
// the English contractions ('s 't 're 've 'm 'll 'd), runs of letters, of numbers and of other
// characters (each with at most one leading space), and runs of white space (a run before a
// word leaves its last space to the word). Letters, numbers and white space are Unicode's
// classes. Bytes that are not UTF-8 count as other characters. The pieces cover the text.
std::vector<std::string_view> split_for_bpe(std::string_view text);

}  // namespace tovira::whisper
