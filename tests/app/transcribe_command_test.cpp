// `tovira --transcribe` with the built-in engine on the real tiny checkpoint: one line per file,
// the model loaded once, a file it cannot read named on stderr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"

namespace tovira {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The reference file names its clips relative to this directory, for example
// "clips/en_us_fox.wav", so one string serves both as lookup key and as path.
const fs::path CLIPS = fs::path(TOVIRA_SOURCE_DIR) / "tests/whisper/data";

std::string reference_text(const std::string& clip) {
  std::ifstream in(CLIPS / "reference_whisper-tiny.json");
  const auto reference = nlohmann::json::parse(in);
  for (const auto& entry : reference["clips"]) {
    if (entry["file"] == clip) return text::trim(entry["text"].get<std::string>());
  }
  // A clip the reference does not list gives an empty text, not an error.
  return {};
}

TEST(TranscribeCommand, PrintsEachFilesTranscriptWithTheBuiltInEngine) {
  const char* model = std::getenv("TOVIRA_TEST_MODEL_DIR");
  // The checkpoint is not assumed to be on every machine; without the variable the test is
  // skipped, not failed.
  if (model == nullptr) GTEST_SKIP() << "no checkpoint (TOVIRA_TEST_MODEL_DIR)";
  // Only this test's choices: no .env of the project's, and no key anywhere.
  ::setenv("TOVIRA_ENV_FILE", "/dev/null", 1);
  ::setenv("TRANSCRIPTION_ENGINE", "local", 1);
  ::setenv("LOCAL_MODEL", model, 1);
  ::setenv("TRANSCRIPTION_LANGUAGE", "en", 1);
  const std::string doctor = "clips/flite_slt_doctor.wav";
  const std::string fox = "clips/en_us_fox.wav";
  const fs::path missing = fs::temp_directory_path() / "tovira-no-such-recording.wav";

  // The child inherits the variables set above. An unreadable path stands second of four, so the
  // run has to carry on past it to reach the last clip.
  const process::Outcome outcome =
      process::run({TOVIRA_PROGRAM, "--transcribe", (CLIPS / doctor).string(), missing.string(),
                    (CLIPS / "clips/silence_3s.wav").string(), (CLIPS / fox).string()},
                   120);

  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_EQ(outcome.exit_status, 1) << "one file could not be read";
  // Standard output holds three lines for four files. The silent clip's transcript is the empty
  // line in the middle, and the missing file adds nothing here, only its line on standard error.
  EXPECT_EQ(outcome.standard_output, reference_text(doctor) + "\n\n" + reference_text(fox) + "\n");
  EXPECT_EQ(outcome.standard_error, missing.string() + ": cannot be read\n");
}

TEST(TranscribeCommand, AMissingModelSaysWhatToDo) {
  ::setenv("TOVIRA_ENV_FILE", "/dev/null", 1);
  ::setenv("TRANSCRIPTION_ENGINE", "local", 1);
  ::setenv("LOCAL_MODEL", "/nonexistent/whisper-base", 1);
  // The model path does not exist, so this test needs no checkpoint and is not skipped.
  const process::Outcome outcome =
      process::run({TOVIRA_PROGRAM, "--transcribe", (CLIPS / "clips/en_us_fox.wav").string()}, 60);
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.standard_output, "");
  EXPECT_THAT(outcome.standard_error, HasSubstr("/nonexistent/whisper-base is incomplete"));
}

}  // namespace
}  // namespace tovira
