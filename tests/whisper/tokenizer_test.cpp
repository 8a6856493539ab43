/*
 * Checks the tokenizer from splitting text, through merging and decoding, to loading its files.
 * Splitting is tested alone on literal cases. Merging, added tokens and decoding run on an
 * eighteen-token vocabulary written to a scratch folder, small enough to work out the expected ids
 * by hand. Load failures come from one folder whose files change step by step. The remaining tests
 * hold the real checkpoint's tokenizer to the results recorded in tokenizer_cases.json, and skip
 * when no model folder is set.
 */
#include "whisper/tokenizer/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "test_files.h"
#include "whisper/tokenizer/pretokenizer.h"

namespace tovira::whisper {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::test_model_dir;

// Each list of pieces joins back to its text byte for byte. A word takes at most one leading
// space, so a longer run keeps the rest as its own piece: two spaces before "two" give " " and "
// two". A space also decides how " 'd" splits: " '" is taken first, which leaves d alone instead
// of the contraction 'd.
TEST(SplitForBpe, FollowsTheGpt2Pattern) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"it's he'll we've I'm they're 'd 't",
       {"it", "'s", " he", "'ll", " we", "'ve", " I", "'m", " they", "'re", " '", "d", " '", "t"}},
      {"IT'S it\xE2\x80\x99s", {"IT", "'", "S", " it", "\xE2\x80\x99", "s"}},  // only 's itself
      {"3.14 and 1,000", {"3", ".", "14", " and", " 1", ",", "000"}},
      {"x2y", {"x", "2", "y"}},
      {" ...!? (a)", {" ...!?", " (", "a", ")"}},
      {"  two", {" ", " two"}},
      {"end   ", {"end", "   "}},
      {"a\n\nb", {"a", "\n", "\n", "b"}},
      {"a \n b", {"a", " \n", " b"}},
      {"tab\tx", {"tab", "\t", "x"}},
      // Unicode classes: letters of every script, other numbers, no-break space as space,
      // combining marks as other characters.
      {"日本語のテキスト。", {"日本語のテキスト", "。"}},
      {"Привет, мир", {"Привет", ",", " мир"}},
      {"x\xC2\xB2"
       "3 \xD9\xA3",
       {"x",
        "\xC2\xB2"
        "3",
        " \xD9\xA3"}},  // x²3 ٣
      // No-break and ideographic spaces are white space.
      {"a\xC2\xA0!\xE3\x80\x80\xE3\x80\x80x",
       {"a", "\xC2\xA0", "!", "\xE3\x80\x80", "\xE3\x80\x80", "x"}},
      {"nai\xCC\x88ve", {"nai", "\xCC\x88", "ve"}},
      {"\xEF\xAC\x81ne", {"\xEF\xAC\x81ne"}},  // the ligature fi is a letter
      {"a\xFF"
       "b\xC3",
       {"a", "\xFF", "b", "\xC3"}},  // bytes that are not UTF-8: other
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    for (const auto piece : split_for_bpe(c.text))
      pieces.emplace_back(piece);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

// A vocabulary of a few tokens, with merges whose ranks decide the result.
class SmallTokenizer : public ::testing::Test {
 protected:
  void SetUp() override {
    // GPT-2 vocabularies spell raw bytes as printable characters: Ġ is the space, Ã and © are the
    // bytes C3 and A9. Ids 12 and 13 are left free for the added tokens below.
    dir_.write("vocab.json",
               R"({"a":0,"b":1,"c":2,"ab":3,"bc":4,"abc":5,"Ġ":6,"Ġa":7,)"
               R"("Ã":8,"©":9,"Ã©":10,"<|endoftext|>":11,"<":14,"|":15,"x":16,"z":17})");
    // A merge's rank is its place after the header line, so b c has rank 0, a b rank 1 and a bc
    // rank 2.
    dir_.write("merges.txt", "#version: 0.2\nb c\na b\na bc\nĠ a\nÃ ©\n");
    dir_.write("added_tokens.json", R"({"<|x|>":12,"<|xy|>":13})");
    tokenizer_ = Tokenizer::load(dir_.path());
  }
  // Declared before the tokenizer, so the folder is removed only after the tokenizer is destroyed.
  ScratchDir dir_;
  std::unique_ptr<Tokenizer> tokenizer_;
};

TEST_F(SmallTokenizer, MergesByRank) {
  const struct {
    std::string text;
    std::vector<int> ids;
  } cases[] = {
      {"abc", {5}},      // b c (rank 0) first, then a bc; a b first would leave ab c
      {"abab", {3, 3}},  // every occurrence of the pair
      {"ab a", {3, 7}},  // the space leads the word
      {"c", {2}},       {"\xC3\xA9", {10}},  // é: two bytes, merged back into their token
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tokenizer_->encode(c.text), c.ids) << c.text;
}

TEST_F(SmallTokenizer, MatchesAddedTokensInTheText) {
  // <|endoftext|> is matched whole although it stands in vocab.json and not in added_tokens.json.
  EXPECT_EQ(tokenizer_->encode("ab<|xy|>c<|x|><|endoftext|>"),
            (std::vector<int>{3, 13, 2, 12, 11}));
  // Without its closing > the text is no added token and falls back to single characters, for
  // which there are no merges.
  EXPECT_EQ(tokenizer_->encode("<|x|"), (std::vector<int>{14, 15, 16, 15}));
}

TEST_F(SmallTokenizer, DecodesBytesAndSkipsSpecialTokens) {
  EXPECT_EQ(tokenizer_->first_special_id(), 11);
  // The ids run from 0 to 17 without a gap across both files.
  EXPECT_EQ(tokenizer_->vocab_size(), 18);
  // Ids 12, 11 and 13 drop out, which leaves "ab", " a" and "c".
  EXPECT_EQ(tokenizer_->decode({3, 7, 12, 2, 11, 13}), "ab ac");
  // é split over two tokens: joined before reading as UTF-8.
  EXPECT_EQ(tokenizer_->decode({8, 9}), "\xC3\xA9");
  EXPECT_EQ(tokenizer_->decode({9, 5}),
            "\xEF\xBF\xBD"
            "abc");                                          // a lone continuation byte
  EXPECT_EQ(tokenizer_->decode({5, 8}), "abc\xEF\xBF\xBD");  // cut short at the end
  EXPECT_EQ(tokenizer_->decode_partial({5, 8}), "abc");      // ... still to come
  EXPECT_EQ(tokenizer_->decode_partial({5, 8, 9}), "abc\xC3\xA9");
  // A byte that no later token can complete is replaced at once; only an unfinished character at
  // the end is held back.
  EXPECT_EQ(tokenizer_->decode_partial({9, 5}),
            "\xEF\xBF\xBD"
            "abc");
  EXPECT_EQ(tokenizer_->decode({-1, 99, 0}), "a");  // ids of no token are not text
  // Id 17 is the plain letter z, yet it is skipped because the test is id >= 11, not how the token
  // is spelled.
  EXPECT_EQ(tokenizer_->decode({17, 0}), "a");      // every id from <|endoftext|> up is special
}

TEST_F(SmallTokenizer, FindsTokensByTheirText) {
  EXPECT_EQ(tokenizer_->token_id("<|xy|>"), 13);
  EXPECT_EQ(tokenizer_->token_id("<|endoftext|>"), 11);
  EXPECT_EQ(tokenizer_->token_id("Ġa"), 7);
  // The stored spelling and the text it stands for both find the token.
  EXPECT_EQ(tokenizer_->token_id(" a"), 7);
  EXPECT_EQ(tokenizer_->token_id("<|nospeech|>"), std::nullopt);
}

TEST(Tokenizer, ErrorsNameTheFile) {
  // Returns the message of a ModelError. An exception of another type passes through and fails the
  // test.
  const auto error_of = [](const std::filesystem::path& dir) -> std::string {
    try {
      Tokenizer::load(dir);
    } catch (const ModelError& error) {
      return error.what();
    }
    return "(no error)";
  };
  // All steps share this folder, and each write replaces the file of that name. The order matters:
  // one fault must be mended before load reaches the next check.
  ScratchDir dir;
  EXPECT_THAT(error_of(dir.path()), HasSubstr("vocab.json: cannot be opened"));
  dir.write("vocab.json", R"({"a":0,"b":1})");
  EXPECT_THAT(error_of(dir.path()), HasSubstr("merges.txt: cannot be opened"));
  dir.write("merges.txt", "#version: 0.2\na b\nab\n");
  EXPECT_THAT(error_of(dir.path()), HasSubstr("merges.txt: line 3 is not a pair"));
  // The header is optional: this file gets past the merges check and the error moves on to
  // vocab.json.
  dir.write("merges.txt", "a b\n");
  EXPECT_THAT(error_of(dir.path()), HasSubstr("vocab.json: no token <|endoftext|>"));
  // <|endoftext|> is still absent here, so the expected message also shows that id types are
  // checked before that token is looked up.
  dir.write("vocab.json", R"({"a":0,"b":"1"})");
  EXPECT_THAT(error_of(dir.path()), HasSubstr("vocab.json: field 'b' is not an integer"));
  dir.write("vocab.json", R"({"a":0,"b":1,"<|endoftext|>":2})");
  dir.write("added_tokens.json", R"({"<|x|>":-3})");
  EXPECT_THAT(error_of(dir.path()), HasSubstr("added_tokens.json: field '<|x|>' has the id -3"));
  dir.write("added_tokens.json", "{}");
  dir.write("tokenizer_config.json", R"({"added_tokens_decoder":{"x7":{"content":"<|y|>"}}})");
  EXPECT_THAT(error_of(dir.path()),
              HasSubstr("tokenizer_config.json: field 'added_tokens_decoder.x7' is not keyed"));
  dir.write("tokenizer_config.json", R"({"added_tokens_decoder":{"7":{"special":true}}})");
  EXPECT_THAT(error_of(dir.path()), HasSubstr("field 'added_tokens_decoder.7' has no content"));
  // Id 7 leaves a gap after 2, and the merge a b has no "ab" in the vocabulary; neither stops the
  // load.
  dir.write("tokenizer_config.json", R"({"added_tokens_decoder":{"7":{"content":"<|y|>"}}})");
  EXPECT_EQ(error_of(dir.path()), "(no error)");
}

// The reference cases: the tiny checkpoint's tokenizer in transformers.
class ReferenceTokenizer : public ::testing::Test {
 protected:
  // Loaded once for the suite (the real vocabulary takes a moment), by the first test that runs.
  void SetUp() override {
    const auto dir = test_model_dir();
    // Skipping in SetUp also keeps the test body from running, so the tests may use the tokenizer
    // without a null check.
    if (!dir) GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
    if (!reference_tokenizer) reference_tokenizer = Tokenizer::load(*dir);
    // A default-constructed json is null, which marks the cases as not yet read.
    if (reference_cases.is_null()) {
      const auto path =
          std::filesystem::path(TOVIRA_SOURCE_DIR) / "tests/whisper/data" / "tokenizer_cases.json";
      std::ifstream in(path);
      ASSERT_TRUE(in) << path;
      reference_cases = nlohmann::json::parse(in);
    }
  }
  // Frees the large vocabulary once the suite ends; the parsed cases stay until the program exits.
  static void TearDownTestSuite() { reference_tokenizer.reset(); }
  static inline std::unique_ptr<Tokenizer> reference_tokenizer;
  static inline nlohmann::json reference_cases;
};

TEST_F(ReferenceTokenizer, SpecialTokensAndSize) {
  EXPECT_EQ(reference_tokenizer->vocab_size(), reference_cases["vocab_size"].get<int>());
  EXPECT_EQ(reference_tokenizer->first_special_id(),
            reference_cases["special_tokens"]["<|endoftext|>"].get<int>());
  for (const auto& [text, id] : reference_cases["special_tokens"].items()) {
    // A null id records that the reference has no such token, so the lookup must find nothing.
    if (id.is_null()) {
      EXPECT_EQ(reference_tokenizer->token_id(text), std::nullopt) << text;
    } else {
      EXPECT_EQ(reference_tokenizer->token_id(text), id.get<int>()) << text;
    }
  }
}

TEST_F(ReferenceTokenizer, EncodesAndDecodesAsTheReference) {
  for (const auto& c : reference_cases["cases"]) {
    const auto text = c["text"].get<std::string>();
    const auto ids = c["ids"].get<std::vector<int>>();
    EXPECT_THAT(reference_tokenizer->encode(text), ElementsAreArray(ids)) << text;
    // The reference keeps special tokens by default; ours are skipped (see the decode cases).
    const bool plain = std::all_of(ids.begin(), ids.end(), [&](int id) {
      return id < reference_tokenizer->first_special_id();
    });
    if (plain) {
      EXPECT_EQ(reference_tokenizer->decode(ids), c["decode"].get<std::string>()) << text;
    }
  }
}

TEST_F(ReferenceTokenizer, DecodesSplitCharactersAndSkipsSpecialTokensAsTheReference) {
  const int first_timestamp = reference_tokenizer->token_id("<|0.00|>").value();
  int compared = 0;
  for (const auto& c : reference_cases["decode_cases"]) {
    const auto ids = c["ids"].get<std::vector<int>>();
    const auto options = c.value("options", nlohmann::json::object());
    // decode() is the reference's decode with skip_special_tokens, timestamps left out.
    const bool only_timestamps = std::all_of(ids.begin(), ids.end(), [&](int id) {
      // Holds when the only special ids present, if any, are timestamps.
      return id < reference_tokenizer->first_special_id() || id >= first_timestamp;
    });
    // These cases write timestamps out as text, which decode() never does.
    if (options.value("decode_with_timestamps", false)) continue;
    // Unless told to skip them, the reference spells out the other special tokens, so such a case
    // is comparable only when it has none.
    if (!options.value("skip_special_tokens", false) && !only_timestamps) continue;
    EXPECT_EQ(reference_tokenizer->decode(ids), c["decode"].get<std::string>()) << c.dump();
    ++compared;
  }
  // Guards against the filters above passing over so many cases that the test proves little.
  EXPECT_GE(compared, 24);
}

TEST_F(ReferenceTokenizer, PartialDecodeLeavesOutACharacterStillToCome) {
  const auto thumbs = reference_tokenizer->encode("\xF0\x9F\x91\x8D ok");  // 👍 ok
  // Makes sure there is a first token to cut off and more to follow it.
  ASSERT_GE(thumbs.size(), 3U);
  const std::vector<int> first_token(thumbs.begin(), thumbs.begin() + 1);
  // The first token carries only part of the emoji's four bytes: the partial decode waits for the
  // rest, while the full decode below has to show a replacement character.
  EXPECT_EQ(reference_tokenizer->decode_partial(first_token), "");
  EXPECT_EQ(reference_tokenizer->decode(first_token), "\xEF\xBF\xBD");
  EXPECT_EQ(reference_tokenizer->decode_partial(thumbs), "\xF0\x9F\x91\x8D ok");
}

}  // namespace
}  // namespace tovira::whisper
