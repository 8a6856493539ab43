/*
 * Exercises the reading of a model directory: the safetensors weights and the three JSON
 * configuration files. Most tests build a small file in memory or in a scratch directory, read it,
 * and check either the values or the text of the ModelError. The header parser is tested directly
 * on bytes, then through SafetensorsFile, which maps a file and serves tensors as floats by name
 * and expected shape. Two tests read a real tiny checkpoint instead and are skipped when its
 * directory is not configured.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "test_files.h"
#include "whisper/checkpoint/model_config.h"
#include "whisper/checkpoint/safetensors.h"

namespace tovira::whisper {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::test_model_dir;

// A safetensors file: the length, the header text padded with spaces to a multiple of 8 bytes
// (as writers do, so that the data section starts on a float boundary), then the data bytes.
std::string safetensors_bytes(std::string header, const std::string& data) {
  // Rounds up to a multiple of 8: a header of 61 characters becomes (61 + 7) / 8 * 8 = 64, and one
  // of 64 stays as it is.
  header.resize((header.size() + 7) / 8 * 8, ' ');
  std::string file(8, '\0');
  // The length includes the padding, since the data section starts right after that many header
  // bytes. It is copied in the machine's byte order, which matches the format on little-endian
  // machines.
  std::uint64_t length = header.size();
  std::memcpy(file.data(), &length, 8);
  return file + header + data;
}

// A view only: the string must outlive the span and everything parsed from it.
std::span<const std::byte> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

std::string floats(std::initializer_list<float> values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// Takes raw 16-bit patterns rather than numbers, so the same helper serves F16 and BF16 data.
std::string halves(std::initializer_list<std::uint16_t> values) {
  std::string bytes(values.size() * 2, '\0');
  std::memcpy(bytes.data(), std::data(values), bytes.size());
  return bytes;
}

// Returns the message so that tests can match parts of it. Any exception other than ModelError
// passes through and fails the test, and a call that succeeds yields a text that the expected
// messages do not match.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ModelError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(SafetensorsHeader, ReadsTensorsAndIgnoresMetadata) {
  // Six floats take bytes 0 to 24 of the data section and two halves bytes 24 to 28. The header
  // lists b before a, so header order and data order differ, and the empty tensor sits exactly at
  // the end, where an offset of 28 is still valid.
  const std::string data = floats({1, 2, 3, 4, 5, 6}) + halves({0x3c00, 0x4000});
  const auto file =
      safetensors_bytes(R"({"__metadata__":{"format":"pt"},)"
                        R"("b":{"dtype":"F16","shape":[2],"data_offsets":[24,28]},)"
                        R"("a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
                        R"("empty":{"dtype":"BF16","shape":[0,5],"data_offsets":[28,28]}}   )",
                        data);
  const auto entries = parse_safetensors_header(as_bytes(file), "m.safetensors");
  ASSERT_EQ(entries.size(), 3U);
  // Looked up by name, so the test does not depend on the order in which the parser returns
  // entries.
  std::map<std::string, TensorEntry> by_name;
  for (const auto& entry : entries)
    by_name[entry.name] = entry;
  EXPECT_EQ(by_name["a"].dtype, DType::F32);
  EXPECT_EQ(by_name["a"].shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(by_name["a"].data.size(), 24U);
  // The entry points into the parsed buffer itself: a starts where the data section does, 28 bytes
  // before the end of the file. This is why the buffer must live as long as the entries.
  EXPECT_EQ(static_cast<const void*>(by_name["a"].data.data()),
            static_cast<const void*>(file.data() + file.size() - data.size()));
  EXPECT_EQ(by_name["b"].dtype, DType::F16);
  EXPECT_EQ(static_cast<const void*>(by_name["b"].data.data()),
            static_cast<const void*>(file.data() + file.size() - 4));
  EXPECT_EQ(by_name["empty"].dtype, DType::BF16);
  EXPECT_TRUE(by_name["empty"].data.empty());
}

// One broken file and the error it must cause. The bytes are kept in a std::string because the
// length field contains zero bytes, which would end a C string.
struct BadHeader {
  const char* what;
  std::string file;
  const char* message;  // part of the error
};

// Wraps one description as tensor w over 8 zero bytes of data, the size of two F32 values, so that
// a case can be wrong in just one respect.
std::string one_tensor(const std::string& description, std::size_t data_bytes = 8) {
  return safetensors_bytes(R"({"w":)" + description + "}", std::string(data_bytes, '\0'));
}

TEST(SafetensorsHeader, RejectsMalformedHeadersNamingFileAndTensor) {
  // The size limits are hit in different ways. 2^32 * 2^32 * 4 overflows the element count itself,
  // while 2^62 elements fit in 64 bits and only the multiplication by 4 bytes gives 2^64. The
  // dimension 2^63 is one more than int64 can hold, so it counts as an invalid shape. In the
  // length case the field promises 8 header bytes and one follows. The last case has valid
  // offsets, but two F16 values need 4 bytes, not 8.
  const BadHeader cases[] = {
      {"shorter than the length field", "abc", "too short"},
      {"length past the end", safetensors_bytes("{}", "").substr(0, 8) + "{", "runs past the end"},
      {"not JSON", safetensors_bytes("{\"w\":", ""), "not valid JSON"},
      {"not an object", safetensors_bytes("[1,2]", ""), "not a JSON object"},
      {"number beyond double", safetensors_bytes(R"({"w":1e999})", ""), "not valid JSON"},
      {"description not an object", one_tensor("[]"), "tensor 'w' is not described"},
      {"other dtype", one_tensor(R"({"dtype":"I64","shape":[1],"data_offsets":[0,8]})"),
       "tensor 'w' has dtype I64"},
      {"no dtype", one_tensor(R"({"shape":[2],"data_offsets":[0,8]})"), "tensor 'w' has no dtype"},
      {"no shape", one_tensor(R"({"dtype":"F32","data_offsets":[0,8]})"), "no shape"},
      {"negative dimension", one_tensor(R"({"dtype":"F32","shape":[-2],"data_offsets":[0,8]})"),
       "tensor 'w' has an invalid shape"},
      {"fractional dimension", one_tensor(R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,8]})"),
       "invalid shape"},
      {"dimension beyond int64",
       one_tensor(R"({"dtype":"F32","shape":[9223372036854775808],"data_offsets":[0,8]})"),
       "invalid shape"},
      {"overflowing shape",
       one_tensor(R"({"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,8]})"),
       "too large"},
      {"overflowing bytes",
       one_tensor(R"({"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,8]})"),
       "too large"},
      {"offsets past the data", one_tensor(R"({"dtype":"F32","shape":[4],"data_offsets":[0,16]})"),
       "outside the data section"},
      {"offsets reversed", one_tensor(R"({"dtype":"F32","shape":[1],"data_offsets":[8,4]})"),
       "outside the data section"},
      {"negative offset", one_tensor(R"({"dtype":"F32","shape":[1],"data_offsets":[-4,0]})"),
       "invalid data_offsets"},
      {"offsets not a pair", one_tensor(R"({"dtype":"F32","shape":[2],"data_offsets":[0]})"),
       "no data_offsets pair"},
      {"size not the shape's", one_tensor(R"({"dtype":"F16","shape":[2],"data_offsets":[0,8]})"),
       "has 8 bytes of data where its shape needs 4"},
  };
  for (const auto& bad : cases) {
    const auto message =
        error_of([&] { parse_safetensors_header(as_bytes(bad.file), "bad.safetensors"); });
    // The parser sees only bytes, so the file name in the message is the one passed in by the
    // caller.
    EXPECT_THAT(message, HasSubstr("bad.safetensors: ")) << bad.what;
    EXPECT_THAT(message, HasSubstr(bad.message)) << bad.what;
  }
}

TEST(SafetensorsFile, ServesF32InPlaceAndConvertsHalfFloatsOnce) {
  ScratchDir dir;
  // F16: 1, -2, 0.5, 65504 (largest), 2^-24 (smallest subnormal), 2^-15 (subnormal), +inf, -0.
  // BF16: 1, -3.5.
  const std::string data =
      floats({1.5F, -2.25F}) +
      halves({0x3c00, 0xc000, 0x3800, 0x7bff, 0x0001, 0x0200, 0x7c00, 0x8000}) +
      halves({0x3f80, 0xc060});
  const auto path =
      dir.write("model.safetensors",
                safetensors_bytes(R"({"f32":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                  R"("f16":{"dtype":"F16","shape":[2,4],"data_offsets":[8,24]},)"
                                  R"("bf16":{"dtype":"BF16","shape":[2],"data_offsets":[24,28]}})",
                                  data));
  const auto file = SafetensorsFile::open(path);
  EXPECT_EQ(file->path(), path);
  // The mapping covers the whole file, with the length field and header as well as the data.
  EXPECT_EQ(file->mapped_bytes(), std::filesystem::file_size(path));
  EXPECT_TRUE(file->contains("f16"));
  EXPECT_FALSE(file->contains("f64"));

  const auto f32 = file->f32("f32", {2});
  EXPECT_EQ(std::vector<float>(f32.begin(), f32.end()), (std::vector<float>{1.5F, -2.25F}));
  // The entry's span points at the mapped bytes. Equal addresses prove that no copy was made,
  // which equal values alone would not.
  const auto in_file = std::find_if(file->entries().begin(), file->entries().end(),
                                    [](const TensorEntry& e) { return e.name == "f32"; });
  EXPECT_EQ(static_cast<const void*>(f32.data()), static_cast<const void*>(in_file->data.data()))
      << "an F32 tensor is served from the mapping, not copied";

  const auto f16 = file->f32("f16", {2, 4});
  const std::vector<float> expected16 = {1.0F,
                                         -2.0F,
                                         0.5F,
                                         65504.0F,
                                         std::ldexp(1.0F, -24),
                                         std::ldexp(1.0F, -15),
                                         std::numeric_limits<float>::infinity(),
                                         -0.0F};
  ASSERT_EQ(f16.size(), expected16.size());
  // Compares bit patterns because -0.0F == 0.0F holds: a conversion that lost the sign of 0x8000
  // would pass a plain comparison.
  for (std::size_t i = 0; i < expected16.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f16[i]), std::bit_cast<std::uint32_t>(expected16[i]))
        << "element " << i << ": " << f16[i];
  }
  // The same address on a second request shows that the converted floats are kept and that earlier
  // spans remain usable.
  EXPECT_EQ(file->f32("f16", {2, 4}).data(), f16.data()) << "converted once, at open";
  const auto bf16 = file->f32("bf16", {2});
  EXPECT_EQ(std::vector<float>(bf16.begin(), bf16.end()), (std::vector<float>{1.0F, -3.5F}));
}

TEST(SafetensorsFile, F32DataOffAFloatBoundaryIsStillRead) {
  ScratchDir dir;
  // The data section starts on a float boundary (the mapping starts on a page): one byte into it
  // does not.
  const std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})";
  const auto path = dir.write(
      "odd.safetensors", safetensors_bytes(header, std::string(1, '\0') + floats({3.0F, -7.0F})));
  const auto file = SafetensorsFile::open(path);
  const auto values = file->f32("x", {2});
  // The result must be aligned although the bytes in the file are not, because reading a float
  // through a misaligned pointer is undefined behavior. The span therefore cannot point straight
  // at the file's bytes here.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % alignof(float), 0U);
  EXPECT_EQ(std::vector<float>(values.begin(), values.end()), (std::vector<float>{3.0F, -7.0F}));
}

TEST(SafetensorsFile, ErrorsNameTheFileAndTheTensor) {
  ScratchDir dir;
  const auto path =
      dir.write("model.safetensors",
                safetensors_bytes(R"({"w":{"dtype":"F32","shape":[2,1],"data_offsets":[0,8]}})",
                                  floats({1, 2})));
  const auto file = SafetensorsFile::open(path);
  const std::string name = path.string();
  // [2, 1] and [1, 2] hold the same number of elements, so this passes only if the dimensions are
  // compared one by one. The next check asks for the same count with fewer dimensions.
  EXPECT_THAT(error_of([&] {
                (void)file->f32("w", {1, 2});
              }),
              HasSubstr(name + ": tensor 'w' has shape [2, 1], expected [1, 2]"));
  EXPECT_THAT(error_of([&] { (void)file->f32("w", {2}); }), HasSubstr("expected [2]"));
  EXPECT_THAT(error_of([&] {
                (void)file->f32("v", {2, 1});
              }),
              HasSubstr(name + ": tensor 'v' is missing"));

  // Opening fails with a ModelError for a path that does not exist, an empty file and a directory
  // alike, so callers have one exception type to handle.
  EXPECT_THAT(error_of([&] { SafetensorsFile::open(dir.path() / "none.safetensors"); }),
              HasSubstr("none.safetensors: cannot be opened"));
  EXPECT_THAT(error_of([&] { SafetensorsFile::open(dir.write("empty.safetensors", "")); }),
              HasSubstr("empty.safetensors: too short"));
  EXPECT_THAT(error_of([&] { SafetensorsFile::open(dir.path()); }),
              HasSubstr("not a regular file"));
  // Without its last byte the data section has 7 bytes, so the end offset 8 lies outside it. A
  // truncated file is thus refused on opening, before any tensor is requested.
  const auto whole = safetensors_bytes(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
                                       floats({1, 2}));
  EXPECT_THAT(
      error_of([&] {
        SafetensorsFile::open(dir.write("cut.safetensors", whole.substr(0, whole.size() - 1)));
      }),
      HasSubstr("cut.safetensors: tensor 'w' has data_offsets [0, 8] outside"));
}

TEST(SafetensorsFile, OpensTheTinyCheckpoint) {
  const auto dir = test_model_dir();
  if (!dir) GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
  const auto file = SafetensorsFile::open(*dir / "model.safetensors");
  EXPECT_EQ(file->entries().size(), 167U);
  // The expected shape is part of the request, so a checkpoint of another size would raise an
  // error here rather than return wrongly shaped data.
  const auto conv = file->f32("model.encoder.conv1.weight", {384, 80, 3});
  EXPECT_EQ(conv.size(), 384U * 80 * 3);
  EXPECT_TRUE(std::all_of(conv.begin(), conv.end(), [](float v) { return std::isfinite(v); }));
  EXPECT_EQ(file->f32("model.decoder.embed_tokens.weight", {51865, 384}).size(), 51865U * 384);
}

// Pins the values read from a real checkpoint, so that a renamed or misread field shows up even if
// the small handwritten files below still pass.
TEST(ModelConfig, ReadsTheTinyCheckpointsFiles) {
  const auto dir = test_model_dir();
  if (!dir) GTEST_SKIP() << "TOVIRA_TEST_MODEL_DIR is not set";
  const auto dims = read_model_dimensions(*dir / "config.json");
  EXPECT_EQ(dims.num_mel_bins, 80);
  EXPECT_EQ(dims.d_model, 384);
  EXPECT_EQ(dims.encoder_layers, 4);
  EXPECT_EQ(dims.decoder_layers, 4);
  EXPECT_EQ(dims.encoder_attention_heads, 6);
  EXPECT_EQ(dims.decoder_attention_heads, 6);
  EXPECT_EQ(dims.encoder_ffn_dim, 1536);
  EXPECT_EQ(dims.decoder_ffn_dim, 1536);
  EXPECT_EQ(dims.max_source_positions, 1500);
  EXPECT_EQ(dims.max_target_positions, 448);
  EXPECT_EQ(dims.vocab_size, 51865);

  const auto generation = read_generation_config(*dir / "generation_config.json");
  EXPECT_EQ(generation.decoder_start_token_id, 50258);
  EXPECT_EQ(generation.eos_token_id, 50257);
  EXPECT_EQ(generation.no_timestamps_token_id, 50363);
  EXPECT_EQ(generation.prev_sot_token_id, 50361);
  EXPECT_TRUE(generation.is_multilingual);
  EXPECT_EQ(generation.max_length, 448);
  EXPECT_EQ(generation.lang_to_id.size(), 99U);
  // The language keys keep their token spelling with the brackets, whereas the task keys are plain
  // words.
  EXPECT_EQ(generation.lang_to_id.at("<|en|>"), 50259);
  EXPECT_EQ(generation.task_to_id.at("transcribe"), 50359);
  EXPECT_EQ(generation.task_to_id.at("translate"), 50358);
  EXPECT_EQ(generation.begin_suppress_tokens, (std::vector<int>{220, 50257}));
  ASSERT_EQ(generation.suppress_tokens.size(), 88U);
  EXPECT_EQ(generation.suppress_tokens.front(), 1);
  EXPECT_EQ(generation.suppress_tokens.back(), 50362);

  const auto pre = read_preprocessor_config(*dir / "preprocessor_config.json");
  EXPECT_EQ(pre.feature_size, 80);
  EXPECT_EQ(pre.sampling_rate, 16000);
  EXPECT_EQ(pre.n_fft, 400);
  EXPECT_EQ(pre.hop_length, 160);
  EXPECT_EQ(pre.chunk_length, 30);
  // An FFT of 400 samples has 400 / 2 + 1 = 201 frequency bins. They form the outer index and the
  // 80 mel bands the inner one.
  ASSERT_EQ(pre.mel_filters.size(), 201U);
  ASSERT_EQ(pre.mel_filters[0].size(), 80U);
  // The lowest mel filter rises from 0 Hz: frequency bin 1 (40 Hz), not bin 0, carries it.
  EXPECT_EQ(pre.mel_filters[0][0], 0.0F);
  EXPECT_GT(pre.mel_filters[1][0], 0.0F);
  // The highest mel band has no weight at 40 Hz. With the indices swapped, these checks would read
  // other filter values.
  EXPECT_EQ(pre.mel_filters[1][79], 0.0F);
}

TEST(ModelConfig, ErrorsNameTheFileAndTheField) {
  ScratchDir dir;
  const nlohmann::json good_config = {
      {"num_mel_bins", 80},           {"d_model", 384},          {"encoder_layers", 4},
      {"encoder_attention_heads", 6}, {"encoder_ffn_dim", 1536}, {"decoder_layers", 4},
      {"decoder_attention_heads", 6}, {"decoder_ffn_dim", 1536}, {"max_source_positions", 1500},
      {"max_target_positions", 448},  {"vocab_size", 51865}};
  // Writes a copy of the good configuration with one field replaced, or removed if the value is
  // the discarded marker. Each call overwrites the same config.json, so the returned path has to
  // be read before the next call.
  const auto config_with = [&](const char* field, const nlohmann::json& value) {
    auto json = good_config;
    if (value.is_discarded()) {
      json.erase(field);
    } else {
      json[field] = value;
    }
    return dir.write("config.json", json.dump());
  };
  // A discarded value cannot come from a JSON literal, so it can mean "remove the field" without
  // ruling out null or any other value as a test input.
  const auto gone = nlohmann::json(nlohmann::json::value_t::discarded);
  // The base case has to load, otherwise the errors below could come from something other than the
  // changed field.
  EXPECT_NO_THROW(read_model_dimensions(config_with("d_model", 384)));
  EXPECT_THAT(error_of([&] { read_model_dimensions(config_with("d_model", gone)); }),
              HasSubstr("config.json: field 'd_model' is missing"));
  // A number inside a string is refused, not converted.
  EXPECT_THAT(error_of([&] { read_model_dimensions(config_with("vocab_size", "51865")); }),
              HasSubstr("field 'vocab_size' is not an integer"));
  EXPECT_THAT(error_of([&] { read_model_dimensions(config_with("encoder_layers", 0)); }),
              HasSubstr("field 'encoder_layers' must be positive"));
  // 2^32 is a valid JSON integer but does not fit a 32-bit int. It has to be reported, because
  // narrowing it would give 0.
  EXPECT_THAT(error_of([&] { read_model_dimensions(config_with("d_model", 4294967296)); }),
              HasSubstr("field 'd_model' is out of range"));
  // 384 / 5 leaves a remainder of 4, so the model width cannot be split evenly over 5 heads.
  EXPECT_THAT(error_of([&] { read_model_dimensions(config_with("decoder_attention_heads", 5)); }),
              HasSubstr("field 'decoder_attention_heads' does not divide d_model"));
  EXPECT_THAT(error_of([&] { read_model_dimensions(dir.write("config.json", "{\"d_model\":")); }),
              HasSubstr("config.json: not valid JSON"));
  // The text is well-formed JSON, but 1e999 exceeds the range of double. The reader reports it
  // with the same message as a syntax error.
  EXPECT_THAT(
      error_of([&] { read_model_dimensions(dir.write("config.json", "{\"d_model\":1e999}")); }),
      HasSubstr("config.json: not valid JSON"));
  EXPECT_THAT(error_of([&] { read_model_dimensions(dir.path() / "absent.json"); }),
              HasSubstr("absent.json: cannot be opened"));

  const auto generation = [&](const std::string& text) {
    return error_of([&] { read_generation_config(dir.write("generation_config.json", text)); });
  };
  EXPECT_THAT(generation(R"({"eos_token_id":1})"),
              HasSubstr("generation_config.json: field 'decoder_start_token_id' is missing"));
  // Errors inside lists and maps carry the path to the element, here the index 1 of the string
  // among the integers.
  EXPECT_THAT(
      generation(R"({"decoder_start_token_id":2,"eos_token_id":1,"suppress_tokens":[1,"x"]})"),
      HasSubstr("field 'suppress_tokens[1]' is not an integer"));
  EXPECT_THAT(
      generation(R"({"decoder_start_token_id":2,"eos_token_id":1,"lang_to_id":{"<|en|>":null}})"),
      HasSubstr("field 'lang_to_id.<|en|>' is not an integer"));
  // The language map may be left out only when the checkpoint is not multilingual, as the
  // English-only case below shows.
  EXPECT_THAT(generation(R"({"decoder_start_token_id":2,"eos_token_id":1,"is_multilingual":true})"),
              HasSubstr("field 'lang_to_id' is missing for a multilingual checkpoint"));
  // An English-only checkpoint: no languages, eos given as a list.
  const auto english = read_generation_config(
      dir.write("generation_config.json", R"({"decoder_start_token_id":2,"eos_token_id":[1,3]})"));
  EXPECT_FALSE(english.is_multilingual);
  // Of a list of end tokens the first one is taken, here 1 out of [1, 3].
  EXPECT_EQ(english.eos_token_id, 1);
  EXPECT_TRUE(english.suppress_tokens.empty());
  // Optional fields that are absent come back empty rather than as a made-up id, so a caller has
  // to check before use.
  EXPECT_FALSE(english.no_timestamps_token_id.has_value());

  // With n_fft 4 and feature_size 2 the filters need 4 / 2 + 1 = 3 frequency bins by 2 mel bands.
  // Only the matrix changes between the calls.
  const auto preprocessor = [&](const std::string& filters) {
    return error_of([&] {
      read_preprocessor_config(dir.write(
          "preprocessor_config.json",
          R"({"feature_size":2,"sampling_rate":16000,"n_fft":4,"hop_length":2,"mel_filters":)" +
              filters + "}"));
    });
  };
  // Both orientations are accepted, 3 x 2 and 2 x 3, and are told apart by their dimensions.
  EXPECT_EQ(preprocessor("[[1,2],[3,4],[5,6]]"), "(no error)");
  EXPECT_EQ(preprocessor("[[1,2,3],[4,5,6]]"), "(no error)");
  // Two rows of two fit neither orientation.
  EXPECT_THAT(preprocessor("[[1,2],[3,4]]"), HasSubstr("field 'mel_filters' is 2 x 2, not 3 x 2"));
  EXPECT_THAT(preprocessor("[[1,2],[3],[5,6]]"), HasSubstr("field 'mel_filters[1]' is not a row"));
  EXPECT_THAT(preprocessor("[[1,2],[3,\"4\"],[5,6]]"),
              HasSubstr("field 'mel_filters[1][1]' is not a number"));
  // Stored [mel][frequency]: read back as [frequency][mel].
  const auto transposed = read_preprocessor_config(dir.write(
      "preprocessor_config.json",
      R"({"feature_size":2,"sampling_rate":16000,"n_fft":4,"hop_length":2,"mel_filters":[[1,2,3],[4,5,6]]})"));
  // Row f of the result collects element f of each stored row: the first elements of [1,2,3] and
  // [4,5,6] give {1, 4}.
  EXPECT_EQ(transposed.mel_filters, (std::vector<std::vector<float>>{{1, 4}, {2, 5}, {3, 6}}));
}

}  // namespace
}  // namespace tovira::whisper
