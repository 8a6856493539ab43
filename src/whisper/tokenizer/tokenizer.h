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

  // Text for the given ids; special tokens (id >= first special id) are skipped. Byte sequences
  // split across tokens are joined before they are read as UTF-8; an incomplete tail is dropped.
  virtual std::string decode(const std::vector<int>& ids) const = 0;
  // Ids for plain text (prompt text), as the reference tokenizer gives them without special tokens.
  virtual std::vector<int> encode(std::string_view text) const = 0;
  // The id of a special or ordinary token by its text ("<|startoftranscript|>", "<|en|>", ...).
  virtual std::optional<int> token_id(std::string_view token) const = 0;
  // The first id of the special tokens (<|endoftext|>); every id from here up is special.
  virtual int first_special_id() const = 0;
  virtual int vocab_size() const = 0;
};

}  // namespace tovira::whisper
