#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "whisper/checkpoint/model_error.h"

namespace tovira::whisper {

// Whisper's byte-level BPE, read from a checkpoint folder's vocab.json, merges.txt and
// added_tokens.json / tokenizer_config.json (the special tokens come from those files, never from
// ids written into the code).
class Tokenizer {
 public:
  // Throws ModelError naming the file that is missing or malformed.
  static std::unique_ptr<Tokenizer> load(const std::filesystem::path& model_dir);
  virtual ~Tokenizer() = default;

  // Text for the given ids as the reference decodes them with skip_special_tokens: special
  // tokens (id >= first_special_id(): timestamps too) are skipped, the other tokens' bytes are
  // joined and read as UTF-8, each malformed sequence (an incomplete one at the end too) as
  // U+FFFD.
  [[nodiscard]] virtual std::string decode(const std::vector<int>& ids) const = 0;
  // The same for ids that may go on (text shown while decoding): an incomplete UTF-8 sequence at
  // the end, whose other bytes are still to come, is left out rather than shown as U+FFFD.
  [[nodiscard]] virtual std::string decode_partial(const std::vector<int>& ids) const {
    return decode(ids);
  }
  // Ids for text (prompt text) as the reference's encode(text, add_special_tokens=False) gives
  // them: the text of an added token ("<|endoftext|>") becomes that token, the rest goes through
  // the byte-level BPE.
  [[nodiscard]] virtual std::vector<int> encode(std::string_view text) const = 0;
  // The id of a special or ordinary token by its text: as the files write it
  // ("<|startoftranscript|>", "<|en|>", "Ġthe") or, for an ordinary token, its plain bytes ("
  // the").
  [[nodiscard]] virtual std::optional<int> token_id(std::string_view token) const = 0;
  // The first id of the special tokens (<|endoftext|>); every id from here up is special.
  [[nodiscard]] virtual int first_special_id() const = 0;
  [[nodiscard]] virtual int vocab_size() const = 0;
};

}  // namespace tovira::whisper
