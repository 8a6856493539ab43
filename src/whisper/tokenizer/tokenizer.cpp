/*
 * Loads a byte-level BPE vocabulary from a model folder and converts between text and token ids.
 * Loading fills lookup tables by written text, by raw bytes and by id, plus the merge ranks and
 * the special tokens. Encoding cuts the text at special tokens and sends the stretches between
 * them through the pre-tokenizer, the merges and the byte table; decoding joins the bytes of the
 * ids and repairs them into valid UTF-8. After construction the tables are only read.
 */
#include "whisper/tokenizer/tokenizer.h"

#include <unistr.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <unordered_map>

#include "whisper/checkpoint/json_file.h"
#include "whisper/tokenizer/bpe.h"
#include "whisper/tokenizer/byte_level.h"
#include "whisper/tokenizer/pretokenizer.h"

namespace tovira::whisper {

namespace {

// Far above any vocabulary; keeps a corrupt id from sizing the tables.
constexpr int MAX_TOKEN_ID = 1 << 22;
constexpr std::string_view END_OF_TEXT = "<|endoftext|>";

// The bytes as UTF-8 text, malformed sequences each as one U+FFFD as the reference decodes them.
// With `drop_incomplete_tail`, a sequence cut short by the end (a character whose other bytes
// are in tokens still to come) is left out instead.
std::string utf8_text(std::string_view bytes, bool drop_incomplete_tail) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string text;
  text.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    ucs4_t c = 0;
    const int length = u8_mbtoucr(&c, data + pos, bytes.size() - pos);
    if (length > 0) {
      text.append(bytes.substr(pos, static_cast<std::size_t>(length)));
      pos += static_cast<std::size_t>(length);
      continue;
    }
    // -2 means the bytes are valid so far but the text ends too early, as with the first two of
    // the three bytes of a euro sign. Other malformed input returns -1 and is replaced even with
    // the flag set.
    if (length == -2 && drop_incomplete_tail) {
      break;
    }
    // The invalid part's length, as far as a well-formed character could have gone.
    pos += static_cast<std::size_t>(u8_mbtouc(&c, data + pos, bytes.size() - pos));
    text += "\xEF\xBF\xBD";
  }
  return text;
}

class FileTokenizer final : public Tokenizer {
 public:
  // The lookup of the end-of-text token comes after all files are read, since the vocabulary or
  // the added tokens may supply it. Its id is the border between ordinary and special tokens.
  explicit FileTokenizer(const std::filesystem::path& dir) : vocab_file_(dir / "vocab.json") {
    read_vocabulary(vocab_file_);
    read_merges(dir / "merges.txt");
    read_added_tokens(dir);
    const auto end_of_text = by_text_.find(std::string(END_OF_TEXT));
    if (end_of_text == by_text_.end()) {
      throw ModelError(vocab_file_.string() + ": no token " + std::string(END_OF_TEXT));
    }
    first_special_id_ = end_of_text->second;
  }

  std::string decode(const std::vector<int>& ids) const override {
    return utf8_text(bytes_of(ids), false);
  }
  std::string decode_partial(const std::vector<int>& ids) const override {
    return utf8_text(bytes_of(ids), true);
  }

  // Tries a special token at every byte position. plain_from marks the start of the text not yet
  // encoded: "a<|endoftext|>b" encodes "a", appends the special id, then encodes "b" after the
  // loop. Merges therefore cannot cross a special token. An empty stretch adds no ids.
  std::vector<int> encode(std::string_view text) const override {
    std::vector<int> ids;
    std::size_t plain_from = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto special = special_at(text, pos);
      if (!special) {
        ++pos;
        continue;
      }
      encode_plain(text.substr(plain_from, pos - plain_from), ids);
      ids.push_back(special->second);
      pos += special->first;
      plain_from = pos;
    }
    encode_plain(text.substr(plain_from), ids);
    return ids;
  }

  // The written form wins over the raw bytes: "Ġ" finds the token spelled that way, which stands
  // for a space, before a token whose bytes are the UTF-8 of "Ġ" is considered.
  std::optional<int> token_id(std::string_view token) const override {
    if (const auto found = by_text_.find(std::string(token)); found != by_text_.end()) {
      return found->second;
    }
    if (const auto found = by_bytes_.find(std::string(token)); found != by_bytes_.end()) {
      return found->second;
    }
    return std::nullopt;
  }

  int first_special_id() const override { return first_special_id_; }
  int vocab_size() const override { return vocab_size_; }

 private:
  std::string bytes_of(const std::vector<int>& ids) const {
    std::string bytes;
    for (const int id : ids) {
      // Negative ids, special ids and ids past the table are skipped silently; an id the
      // vocabulary left out adds an empty string.
      if (id >= 0 && id < first_special_id_ && static_cast<std::size_t>(id) < bytes_of_.size()) {
        bytes += bytes_of_[static_cast<std::size_t>(id)];
      }
    }
    return bytes;
  }

  // The special token whose text starts at `pos` (the longest), as its length and id.
  std::optional<std::pair<std::size_t, int>> special_at(std::string_view text,
                                                        std::size_t pos) const {
    for (const std::size_t length : special_lengths_) {
      // pos is below text.size() here, so the subtraction cannot wrap.
      if (length > text.size() - pos) {
        continue;
      }
      const auto found = specials_.find(std::string(text.substr(pos, length)));
      if (found != specials_.end()) {
        return std::pair{length, found->second};
      }
    }
    return std::nullopt;
  }

  // Appends to ids in text order. If a part has no token it throws, and the ids added before that
  // stay in the vector.
  void encode_plain(std::string_view text, std::vector<int>& ids) const {
    for (const auto piece : split_for_bpe(text)) {
      for (const auto& part : merges_.apply(piece)) {
        const auto found = by_bytes_.find(part);
        // Every single byte is a token of a byte-level vocabulary; a file without them is broken.
        if (found == by_bytes_.end()) {
          throw ModelError(vocab_file_.string() + ": no token for the bytes of \"" + part + "\"");
        }
        ids.push_back(found->second);
      }
    }
  }

  // Enters a token in the tables all kinds share, and in the special ones if asked. The first id
  // given for a text is kept, so an entry in the vocabulary outranks a later one in the added
  // tokens for lookup by text.
  void add_token(const std::string& text, int id, const std::filesystem::path& file, bool special) {
    if (id < 0 || id >= MAX_TOKEN_ID) {
      json_file::fail(file, text, "has the id " + std::to_string(id) + ", out of range");
    }
    by_text_.emplace(text, id);
    vocab_size_ = std::max(vocab_size_, id + 1);
    // An empty special text would match everywhere with length 0, and encode would stop advancing.
    if (special && !text.empty() && specials_.emplace(text, id).second) {
      // With descending order, lower_bound finds the first length not greater than the new one:
      // either the same length, which is not stored twice, or the place to insert. Adding 9 to
      // {13, 6} gives {13, 9, 6}, so special_at still meets the longest match first.
      const auto at = std::lower_bound(special_lengths_.begin(), special_lengths_.end(),
                                       text.size(), std::greater<>());
      if (at == special_lengths_.end() || *at != text.size()) {
        special_lengths_.insert(at, text.size());
      }
    }
  }

  // Registers each entry by text, and ordinary ones by bytes too. The characters of <|endoftext|>
  // are all printable ASCII, which to_bytes accepts, so the comparison with END_OF_TEXT is what
  // keeps it out of the byte tables.
  void read_vocabulary(const std::filesystem::path& file) {
    const auto vocabulary = json_file::read_object(file);
    for (const auto& [text, value] : vocabulary.items()) {
      const int id = json_file::integer(value, text, file);
      add_token(text, id, file, text == END_OF_TEXT);
      // Tokens outside the byte alphabet (<|endoftext|> is one) are found by their text only.
      if (auto bytes = byte_level::to_bytes(text); bytes && text != END_OF_TEXT) {
        // Ids need not come in order; the table grows to the largest seen and gaps hold empty
        // strings.
        if (bytes_of_.size() <= static_cast<std::size_t>(id)) {
          bytes_of_.resize(id + 1);
        }
        // Copied here because the next line moves the string away.
        bytes_of_[static_cast<std::size_t>(id)] = *bytes;
        by_bytes_.emplace(std::move(*bytes), id);
      }
    }
  }

  // The order of the lines is the rank of the merges, so lines must be added as they are read.
  void read_merges(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
      throw ModelError(file.string() + ": cannot be opened");
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      // Skipped lines count too, so the number in an error matches the file.
      ++number;
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line.empty() || line.starts_with("#version")) {
        continue;
      }
      const auto space = line.find(' ');
      // A space byte is spelled U+0120 in this alphabet, so a literal space can only separate.
      // Without one, the whole line goes to left and right is empty; with a second one, to_bytes
      // rejects the right part.
      const auto left = byte_level::to_bytes(std::string_view(line).substr(0, space));
      const auto right = space == std::string::npos
                             ? std::nullopt
                             : byte_level::to_bytes(std::string_view(line).substr(space + 1));
      if (!left || !right || left->empty() || right->empty()) {
        throw ModelError(file.string() + ": line " + std::to_string(number) +
                         " is not a pair of byte-level tokens");
      }
      merges_.add(*left, *right);
    }
    // getline ends the loop in the same way at the end of the file and on a read error; bad()
    // tells them apart.
    if (in.bad()) {
      throw ModelError(file.string() + ": cannot be read");
    }
  }

  // The special tokens: tokenizer_config.json's added_tokens_decoder and added_tokens.json, as
  // far as the checkpoint has them.
  void read_added_tokens(const std::filesystem::path& dir) {
    const auto config_file = dir / "tokenizer_config.json";
    if (std::filesystem::exists(config_file)) {
      const auto config = json_file::read_object(config_file);
      if (const auto added = config.find("added_tokens_decoder"); added != config.end()) {
        if (!added->is_object()) {
          json_file::fail(config_file, "added_tokens_decoder", "is not an object");
        }
        for (const auto& [id_text, token] : added->items()) {
          const auto field = "added_tokens_decoder." + id_text;
          if (!token.is_object() || !token.contains("content") || !token["content"].is_string()) {
            json_file::fail(config_file, field, "has no content");
          }
          int id = 0;
          try {
            std::size_t used = 0;
            id = std::stoi(id_text, &used);
            // stoi stops at the first character that is no digit, so "12x" would pass as 12. The
            // throw joins stoi's own exceptions in the handler below.
            if (used != id_text.size()) {
              throw std::invalid_argument(id_text);
            }
          } catch (const std::exception&) {
            json_file::fail(config_file, field, "is not keyed by an id");
          }
          add_token(token["content"].get<std::string>(), id, config_file, true);
        }
      }
    }
    const auto added_file = dir / "added_tokens.json";
    if (std::filesystem::exists(added_file)) {
      const auto added = json_file::read_object(added_file);
      for (const auto& [text, value] : added.items()) {
        add_token(text, json_file::integer(value, text, added_file), added_file, true);
      }
    }
  }

  // Kept after loading so that encode_plain can name the file in its errors.
  std::filesystem::path vocab_file_;
  std::unordered_map<std::string, int> by_text_;   // as the files write them ("Ġthe", "<|en|>")
  std::unordered_map<std::string, int> by_bytes_;  // ordinary tokens by their bytes (" the")
  std::vector<std::string> bytes_of_;              // id -> bytes, ordinary tokens
  // The added (special) tokens, matched in text to encode, and their lengths, longest first.
  std::unordered_map<std::string, int> specials_;
  std::vector<std::size_t> special_lengths_;
  BytePairMerges merges_;
  int first_special_id_ = 0;
  int vocab_size_ = 0;
};

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::load(const std::filesystem::path& model_dir) {
  return std::make_unique<FileTokenizer>(model_dir);
}

}  // namespace tovira::whisper
