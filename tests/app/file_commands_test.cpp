// `tovira --transcribe`: one line per file whatever happens to the others, and every failure
// named with its file.
#include "app/cli/file_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "audio/wav.h"

namespace tovira::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Says how many samples it was given, or fails for the sound it was told to refuse.
class CountingTranscriber : public FileTranscriber {
 public:
  std::string transcribe(std::span<const float> samples, const std::string& language) override {
    languages.push_back(language);
    if (!samples.empty() && samples[0] > 0.9F) throw std::runtime_error("the engine gave up");
    return std::to_string(samples.size()) + " samples\nsecond line";
  }
  std::vector<std::string> languages;
};

// A stream whose text the test reads back.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* stream() { return file_; }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_))
      out += static_cast<char>(c);
    return out;
  }

 private:
  std::FILE* file_;
};

class TranscribeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tovira-cli-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string wav(const std::string& name, std::size_t samples, int rate, float first = 0.0F) {
    std::vector<float> sound(samples, 0.0F);
    if (!sound.empty()) sound[0] = first;
    const WavBytes bytes = encode_wav(sound.data(), sound.size(), 1, rate);
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string file(const std::string& name, const std::string& text) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path folder_;
};

TEST_F(TranscribeFiles, EachFileGetsItsLineAndEachFailureItsReason) {
  const std::string plain = wav("plain.wav", 16000, 16000);
  const std::string high_rate = wav("48k.wav", 48000, 48000);
  const std::string refused = wav("refused.wav", 100, 16000, 0.95F);
  const std::string text = file("notes.wav", "not a recording");
  const std::string missing = (folder_ / "missing.wav").string();
  CountingTranscriber transcriber;
  Captured out;
  Captured err;

  const int status = transcribe_files({plain, missing, high_rate, text, refused}, transcriber, "de",
                                      out.stream(), err.stream());

  EXPECT_EQ(status, 1);
  // 48 kHz arrives at 16 kHz: a second of sound either way. A transcript is one line.
  EXPECT_EQ(out.text(), "16000 samples second line\n16000 samples second line\n");
  EXPECT_EQ(err.text(), missing + ": cannot be read\n" + text + ": not a WAV file\n" + refused +
                            ": the engine gave up\n");
  EXPECT_THAT(transcriber.languages, ElementsAre("de", "de", "de"));
}

TEST_F(TranscribeFiles, AllTranscribedIsStatusZero) {
  CountingTranscriber transcriber;
  Captured out;
  Captured err;
  EXPECT_EQ(transcribe_files({wav("a.wav", 10, 16000), wav("b.wav", 20, 16000)}, transcriber,
                             "auto", out.stream(), err.stream()),
            0);
  EXPECT_EQ(out.text(), "10 samples second line\n20 samples second line\n");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace tovira::cli
